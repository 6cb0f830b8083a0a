#pragma once
// The worker loop. Production runs it with the values below for the life of the process; tests shorten
// the waits and stop the thread through its stop token.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "cache/redisx/redisx.hpp"
#include "taskQueue/task_queue.hpp"

namespace taskQueue {

struct WorkerOptions {
  std::chrono::milliseconds idleTime = taskQueue::idleTime;        // before a pending message is claimed
  std::chrono::milliseconds blockTime = redisx::kXReadGroupBlock;  // one blocking read
  std::chrono::milliseconds errorPause = std::chrono::seconds(1);  // after a failed read or claim
};

// Reads, dispatches and retries until a stop is requested. Never returns on its own: every failure,
// Redis's or a handler's, is printed and the loop goes on.
void startTaskQueueWorker(const std::stop_token& stop, const WorkerOptions& options);

// The loop on a thread of its own; destroying the thread stops and joins it.
std::jthread StartWorker(WorkerOptions options = {});

// Leaves a message this worker was given, but did not finish, pending in the group and due for the next
// claim, without the interrupted delivery counting towards the retry limit.
void leavePending(const std::string& id, std::chrono::milliseconds idle = idleTime);

// The process's worker, owned by main so that a graceful stop can wait for it.
class Worker {
 public:
  explicit Worker(WorkerOptions options = {});
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;
  ~Worker() = default;  // stops and joins the loop (tests); main uses Stop

  // Asks the loop to stop and waits up to `bound` for the task in hand to finish. A task still running
  // at the bound is left pending (never acknowledged) for the next process to run again, and the thread
  // is let go: the caller is about to end the process. True when the loop ended within the bound.
  bool Stop(std::chrono::steady_clock::duration bound);

 private:
  struct Done;
  std::shared_ptr<Done> done_;
  std::chrono::milliseconds idle_;
  std::jthread thread_;
};

}  // namespace taskQueue
