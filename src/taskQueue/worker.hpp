#pragma once
// The worker loop. Production runs it with the values below for the life of the process; tests shorten
// the waits and stop the thread through its stop token.
#include <chrono>
#include <stop_token>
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
void startTaskQueueWorker(std::stop_token stop, const WorkerOptions& options);

// The loop on a thread of its own; destroying the thread stops and joins it.
std::jthread StartWorker(WorkerOptions options = {});

}  // namespace taskQueue
