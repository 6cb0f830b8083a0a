#pragma once
// The worker of one instance: a loop thread that reads, runs and settles tasks, and a ticker thread that
// renews the instance's ownership of the entry whose handler runs. Production runs it with the settings
// for the life of the process; tests shorten the waits and destroy it to stop it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cache/redisx/redisx.hpp"
#include "taskQueue/task_queue.hpp"

namespace taskQueue {

struct WorkerOptions {
  std::string instanceID = "local";                                // the consumer is ConsumerID(instanceID)
  std::chrono::milliseconds idleTime = taskQueue::idleTime;        // before a pending entry is claimed
  std::chrono::milliseconds heartbeat = taskQueue::heartbeat;      // ownership renewal of a running task
  std::chrono::milliseconds blockTime = redisx::kXReadGroupBlock;  // one blocking read (at most a heartbeat)
  std::chrono::milliseconds errorPause = std::chrono::seconds(1);  // after a failed read or claim
};

struct WorkerShared;

class Worker {
 public:
  Worker(TaskTypes types, WorkerOptions options);
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;
  // Stops both threads and waits for them, the running handler included.
  ~Worker() = default;

  // Asks the loop to stop and waits up to `bound` for the task in hand to finish. A task still running
  // at the bound is left pending (never acknowledged, no longer renewed) for the next process to run
  // again, and nothing its handler does later is settled; the loop thread is then still joinable, as the
  // caller is about to end the process. True when the loop ended within the bound.
  bool Stop(std::chrono::steady_clock::duration bound);

 private:
  std::shared_ptr<WorkerShared> shared_;
  std::jthread ticker_;  // destroyed after the loop
  std::jthread thread_;
};

}  // namespace taskQueue
