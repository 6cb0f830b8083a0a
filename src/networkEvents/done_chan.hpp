#pragma once
// A queue of one text: the complete output of the command in flight. Decoding tasks offer without waiting;
// the request thread that sent the command waits on it until its time limit.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace networkEvents {

class DoneChan {
 public:
  // False when the queue already holds a text.
  bool TryOffer(std::string text) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(text);
    }
    cv_.notify_one();
    return true;
  }

  std::optional<std::string> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return value_.has_value(); })) return std::nullopt;
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
};

}  // namespace networkEvents
