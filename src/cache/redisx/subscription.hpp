#pragma once
// A subscriber: a connection of its own, outside the pool, listening on a fixed set of channels on a thread
// of its own until it is destroyed. A lost connection is dialled again (with a pause that grows to a
// second); messages published while it was away are lost, as pub/sub gives no replay.
//
//   redisx::Subscription sub({"vorratoolbox:…:a1"}, [](const std::string& channel, std::string message) {…});
//   if (!sub.WaitSubscribed(5s)) ...Redis is not reachable yet; the subscriber keeps trying...
//
// The handler runs on the subscriber's thread, one message at a time: it must hand slow work elsewhere.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/error.hpp"

namespace redisx {

class Subscription {
 public:
  using Handler = std::function<void(const std::string& channel, std::string message)>;

  // Starts listening; Init must have run.
  Subscription(std::vector<std::string> channels, Handler handler);
  ~Subscription();  // stops within the poll interval and joins
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Whether every channel is subscribed (now or within `timeout`).
  bool WaitSubscribed(std::chrono::milliseconds timeout);

 private:
  void run(const std::stop_token& stop);
  Status listen(const std::stop_token& stop);
  void setSubscribed(bool on);

  std::vector<std::string> channels_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool subscribed_ = false;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace redisx
