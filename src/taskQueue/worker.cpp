#include "taskQueue/worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "taskQueue/dispatch.hpp"
#include "taskQueue/worker_state.hpp"

namespace taskQueue {

namespace {

// Sleeps, waking early when a stop is requested.
void pause(const std::stop_token& stop, std::chrono::milliseconds d) {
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
void retry(const redisx::XMessage& msg, const std::stop_token& stop) {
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
  const int64_t count = pending.value()->RetryCount;
  if (count > maxRetry) {
    static auto& givenUp = metrics::Registry::Get().NewCounter("vorra_task_queue_given_up_total",
                                                               "Tasks given up after too many deliveries.");
    givenUp.Inc();
    State().GiveUp(msg);
    ackTask(msg.ID, true, Error("任务超过最大重试次数。"));
    return;
  }
  logger::Log().Warn("taskQueue任务重试。", {logger::String("ID", msg.ID), logger::Int("count", count)});
  State().SetRunning(msg.ID);
  handleTaskQueueMsg(msg, stop);
  State().SetIdle();
}

// Nothing new arrived: claim one message that has been idle long enough.
void claimOne(const std::stop_token& stop, const WorkerOptions& o) {
  auto claimed = redisx::XAutoClaim(streamName, groupName, retryConsumerID, o.idleTime, 1);
  if (!claimed) {
    if (claimed.error().Is(redisx::kNil)) return;
    logger::Std().Println("XAutoClaim error: " + claimed.error().message);
    pause(stop, o.errorPause);
    return;
  }
  for (const auto& msg : claimed->Messages) retry(msg, stop);
}

void step(const std::stop_token& stop, const WorkerOptions& o) {
  auto read = redisx::XReadGroup(groupName, consumerID, {{std::string(streamName), ">"}}, 1, o.blockTime);
  if (read) {
    for (const auto& stream : *read) {
      for (const auto& msg : stream.Messages) {
        // Delivered while a stop was asked for: the next process runs it instead.
        if (stop.stop_requested()) {
          leavePending(msg.ID, o.idleTime);
          continue;
        }
        State().SetRunning(msg.ID);
        handleTaskQueueMsg(msg, stop);
        State().SetIdle();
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

void startTaskQueueWorker(const std::stop_token& stop, const WorkerOptions& options) {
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
  return std::jthread([options](const std::stop_token& stop) { startTaskQueueWorker(stop, options); });
}

void leavePending(const std::string& id, std::chrono::milliseconds idle) {
  auto pending = redisx::XPendingExtOne(streamName, groupName, consumerID, id);
  if (!pending || !*pending) return;  // finished meanwhile, or nothing to judge by: a later claim decides
  // One more than the claim's minimum idle time, so that the next claim after a restart takes it; the
  // claim adds the delivery back.
  const int64_t count = std::max<int64_t>(pending.value()->RetryCount - 1, 0);
  if (auto st =
          redisx::XClaimIdle(streamName, groupName, consumerID, id, idle + std::chrono::seconds(1), count);
      !st) {
    logger::Log().Error("taskQueue leavePending error.", {logger::String("ID", id), logger::Err(st.error())});
    return;
  }
  logger::Log().Warn("taskQueue task left pending at stop.", {logger::String("ID", id)});
}

struct Worker::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Worker::Worker(WorkerOptions options) : done_(std::make_shared<Done>()), idle_(options.idleTime) {
  thread_ = std::jthread([options, done = done_](const std::stop_token& stop) {
    startTaskQueueWorker(stop, options);
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
}

bool Worker::Stop(std::chrono::steady_clock::duration bound) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  bool ended = false;
  {
    std::unique_lock lock(done_->mu);
    ended = done_->cv.wait_for(lock, bound, [this] { return done_->done; });
  }
  if (ended) {
    thread_.join();
    return true;
  }
  if (auto busy = State().Current()) leavePending(busy->id, idle_);
  thread_.detach();
  return false;
}

}  // namespace taskQueue
