#pragma once
// What the task queue tests share: a log capture, waiting for a condition, fast worker options, the keys
// to clear, a private Redis database and a cross-process lock, because CTest may run two cases of this suite
// at once against one server while the queue's stream name is fixed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"
#include "support/log_capture.hpp"
#include "support/raw_redis.hpp"
#include "taskQueue/queue_store.hpp"
#include "taskQueue/task_queue.hpp"
#include "taskQueue/worker.hpp"

namespace tq_test {

using namespace std::chrono_literals;

// The queue tests keep to a database of their own on the test server.
inline constexpr int kDB = 9;

using LogCapture = testenv::LogCapture;

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// An exclusive lock on a file named after the server, held for the life of the object.
class ServerLock {
 public:
  explicit ServerLock(const std::string& addr) {
    std::string name = "/tmp/vt-taskqueue-test-" + addr + ".lock";
    for (auto& ch : name)
      if (ch == ':') ch = '_';
    fd_ = ::open(name.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ServerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

 private:
  int fd_ = -1;
};

// Fast waits for tests; production keeps ten minutes, a minute, five seconds and one second.
inline taskQueue::WorkerOptions FastOptions(std::chrono::milliseconds idle = 300ms,
                                            std::string instance = "test") {
  return {.instanceID = std::move(instance),
          .idleTime = idle,
          .heartbeat = std::max<std::chrono::milliseconds>(idle / 3, 10ms),
          .blockTime = 100ms,
          .errorPause = 50ms};
}

// Every key the queue writes, for a clean start and end of each case.
inline std::vector<std::string> QueueKeys() {
  return {std::string(taskQueue::streamName), std::string(taskQueue::store::kRunningKey),
          std::string(taskQueue::store::kFailedKey), std::string(taskQueue::store::kGivenUpKey),
          taskQueue::store::InstanceKey("test")};
}

}  // namespace tq_test
