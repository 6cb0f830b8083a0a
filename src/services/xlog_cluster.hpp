#pragma once
// The device terminal across instances. Each instance writes the devices it holds into a directory in
// Redis (off the device event loop, by one writer thread) and listens on a channel of its own for terminal
// calls; a call for a device held elsewhere is published to the holder's channel, which runs it and
// publishes the output back on the caller's reply channel. The same writer thread sweeps out the devices
// of instances whose liveness key lapsed, and writes this instance's devices again when the directory
// lost some of them (a Redis restart, a failed write).
//
//   auto cluster = std::make_shared<services::XlogCluster>(options);
//   networkEvents::InitEvio(cluster);            // told of each connection
//   cluster->Start();  services::InstallXlogCluster(cluster);
//   ... services::SendXlogCmd / GetXlogManageList use it ...
//   services::StopXlogCluster();                 // after the device server has closed
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

#include "cache/redisx/subscription.hpp"
#include "domain/error.hpp"
#include "networkEvents/network_events.hpp"
#include "repositories/redis/xlog_directory.hpp"

namespace services {

struct XlogClusterOptions {
  std::string instanceID;
  std::string livenessPrefix;                    // + instance id: the key that lapses when an instance dies
  std::chrono::milliseconds sweep{10000};        // XLOG_DIRECTORY_SWEEP_SECONDS
  std::chrono::milliseconds sendTimeout{10000};  // the holder's wait for a device's output
  unsigned callThreads = 16;                     // relayed calls run at once on the holder
};

class XlogCluster : public networkEvents::ConnectionObserver {
 public:
  explicit XlogCluster(XlogClusterOptions options);
  ~XlogCluster() override;
  XlogCluster(const XlogCluster&) = delete;
  XlogCluster& operator=(const XlogCluster&) = delete;

  // Starts the writer and the subscriber; an error when the subscriber is not up within 5 seconds (it
  // keeps trying, and relayed calls answer "Connect missing" meanwhile).
  Status Start();
  // Writes what is queued (for up to two seconds), removes this instance's devices from the directory
  // and ends the threads.
  void Stop();

  void Registered(const networkEvents::ConnEntry& e) override;
  void Named(const networkEvents::ConnEntry& e) override;
  void Closed(const networkEvents::ConnEntry& e) override;

  // Runs the command on the instance holding the device, with the local call's texts.
  Result<std::string> Send(const std::string& uuid, std::string_view cmd);
  // A page of the list of every instance's devices.
  Result<networkEvents::XlogPage> Page(uint64_t page, uint64_t size);

 private:
  enum class Op { Register, Name, Unregister };
  struct Write {
    Op op;
    redis::DirectoryEntry entry;
  };
  void enqueue(Op op, const networkEvents::ConnEntry& e);
  void writer(const std::stop_token& stop);
  void apply(const Write& w);
  void sweep();
  void onMessage(const std::string& channel, std::string message);
  void serveCall(const std::string& message);
  void takeReply(std::string_view message);

  XlogClusterOptions options_;
  std::string ownerPrefix_;  // instance + "/" + a token of this process + "/"
  std::string callChannel_;
  std::string replyChannel_;

  std::mutex mu_;  // queue_, held_, dirty_, stopping_, idle_
  std::condition_variable_any wake_;
  std::deque<Write> queue_;
  std::unordered_map<std::string, redis::DirectoryEntry> held_;  // the devices this instance holds
  bool dirty_ = true;  // the directory may miss some of this instance's devices: write them all again
  bool stopping_ = false;
  bool idle_ = true;  // the writer has nothing in hand
  std::condition_variable_any drained_;

  std::mutex callsMu_;
  std::unordered_map<std::string, std::promise<Result<std::string>>> calls_;  // relayed calls waiting
  std::atomic<uint64_t> callNumbers_{0};

  boost::asio::thread_pool callPool_;
  std::unique_ptr<redisx::Subscription> subscription_;
  std::jthread writer_;
};

// The process's cluster, when the directory is on (main); null otherwise.
void InstallXlogCluster(std::shared_ptr<XlogCluster> cluster);
std::shared_ptr<XlogCluster> CurrentXlogCluster();
// Stops and uninstalls it (a graceful stop, after the device server closed).
void StopXlogCluster();

}  // namespace services
