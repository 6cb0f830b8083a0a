#include "taskQueue/worker.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "logger/logger.hpp"
#include "taskQueue/dispatch.hpp"
#include "taskQueue/worker_state.hpp"

namespace taskQueue {

namespace {

// Sleeps, waking early when a stop is requested.
void pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// Redis lost the group (it restarted without its data, or the stream was deleted): every read would fail
// from now on, so the group is created again as at start-up.
void recreateGroupIfMissing(const Error& e) {
  if (e.message.starts_with("NOGROUP")) (void)redisx::XGroupCreate(streamName, groupName, "$");
}

// A claimed message: give it up after too many deliveries, otherwise run it again.
void retry(const redisx::XMessage& msg) {
  auto pending = redisx::XPendingExtOne(streamName, groupName, retryConsumerID, msg.ID);
  if (!pending) {
    // No delivery count to judge by: the message stays pending and a later claim decides.
    logger::Std().Println("XPendingExtOne error: " + pending.error().message);
    return;
  }
  if (!*pending) {
    // Claimed a moment ago yet not pending: acknowledged or deleted meanwhile; nothing left to run.
    logger::Log().Error("无法读取XPendingExtOne", {logger::String("ID", msg.ID)});
    return;
  }
  const int64_t count = (*pending)->RetryCount;
  if (count > maxRetry) {
    State().GiveUp(msg);
    ackTask(msg.ID, true, Error("任务超过最大重试次数。"));
    return;
  }
  logger::Log().Warn("taskQueue任务重试。", {logger::String("ID", msg.ID), logger::Int("count", count)});
  State().SetRunning(msg.ID);
  handleTaskQueueMsg(msg);
}

// Nothing new arrived: claim one message that has been idle long enough.
void claimOne(std::stop_token stop, const WorkerOptions& o) {
  auto claimed = redisx::XAutoClaim(streamName, groupName, retryConsumerID, o.idleTime, 1);
  if (!claimed) {
    if (claimed.error().Is(redisx::kNil)) return;
    logger::Std().Println("XAutoClaim error: " + claimed.error().message);
    pause(stop, o.errorPause);
    return;
  }
  for (const auto& msg : claimed->Messages) retry(msg);
}

void step(std::stop_token stop, const WorkerOptions& o) {
  auto read = redisx::XReadGroup(groupName, consumerID, {{std::string(streamName), ">"}}, 1, o.blockTime);
  if (read) {
    for (const auto& stream : *read) {
      for (const auto& msg : stream.Messages) {
        State().SetRunning(msg.ID);
        handleTaskQueueMsg(msg);
      }
    }
    return;
  }
  if (read.error().Is(redisx::kNil)) {
    claimOne(stop, o);
    return;
  }
  logger::Std().Println("XReadGroup error: " + read.error().message);
  recreateGroupIfMissing(read.error());
  pause(stop, o.errorPause);
}

}  // namespace

void startTaskQueueWorker(std::stop_token stop, const WorkerOptions& options) {
  while (!stop.stop_requested()) {
    try {
      step(stop, options);
    } catch (const std::exception& e) {
      logger::Std().Println(std::string("taskQueue worker error: ") + e.what());
      pause(stop, options.errorPause);
    } catch (...) {
      logger::Std().Println("taskQueue worker error: unknown exception");
      pause(stop, options.errorPause);
    }
  }
}

std::jthread StartWorker(WorkerOptions options) {
  return std::jthread([options](std::stop_token stop) { startTaskQueueWorker(stop, options); });
}

}  // namespace taskQueue
