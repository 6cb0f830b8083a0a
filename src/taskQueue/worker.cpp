#include "taskQueue/worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "taskQueue/dispatch.hpp"
#include "taskQueue/queue_store.hpp"
#include "taskQueue/worker_state.hpp"

namespace taskQueue {

// What the loop, the ticker and Stop share; owned by the worker and by both threads.
struct WorkerShared {
  TaskTypes types;
  WorkerOptions options;
  store::Owner owner;

  // The entry whose handler runs now, renewed by the ticker while set, and whether Stop gave up on it. The
  // ticker renews while holding the lock, so once the entry is cleared no renewal can follow.
  std::mutex ownMu;
  std::string current;
  bool abandoned = false;

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
};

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

void leave(const WorkerShared& s, const std::string& id) {
  // One more than the claim's minimum idle time, so that the next claim (of any instance) takes it.
  auto left = store::Leave(s.owner, id, s.options.idleTime + std::chrono::seconds(1));
  if (!left) {
    logger::Log().Error("taskQueue leavePending error.",
                        {logger::String("ID", id), logger::Err(left.error())});
    return;
  }
  if (*left) logger::Log().Warn("taskQueue task left pending at stop.", {logger::String("ID", id)});
}

// Settles a handled message with the group, unless Stop has given up on it meanwhile.
void settle(WorkerShared& s, const std::string& id, const Handling& h) {
  static auto& processed = metrics::Registry::Get().NewCounter(
      "vorra_task_queue_processed_total", "Tasks finished and acknowledged (given-up tasks not included).");
  static auto& failed = metrics::Registry::Get().NewCounter(
      "vorra_task_queue_failed_total", "Task handlings that failed and left their task for a retry.");
  {
    std::lock_guard lock(s.ownMu);
    s.current.clear();
    if (s.abandoned) return;
  }
  switch (h.outcome) {
    case Handling::Outcome::Done:
      if (auto acked = store::Ack(s.owner, id); !acked) {
        logger::Std().Println("XAck error: " + acked.error().message);
      } else {
        processed.Inc();
        if (!*acked)
          logger::Log().Warn("taskQueue task was claimed by another instance before it was acknowledged.",
                             {logger::String("ID", id)});
      }
      return;
    case Handling::Outcome::Failed:
      failed.Inc();
      if (auto st = store::MarkFailed(s.owner, id); !st)
        logger::Log().Error("taskQueue failed mark error.",
                            {logger::String("ID", id), logger::Err(st.error())});
      logger::Std().Println("Task queue execution failed, error: " +
                            (h.error ? h.error->message : std::string()));
      if (h.error) logger::Log().Error("taskQueue ackTask error.", {logger::Err(*h.error)});
      return;
    case Handling::Outcome::Interrupted:
      leave(s, id);
      return;
  }
}

void run(WorkerShared& s, const redisx::XMessage& msg, const std::stop_token& stop) {
  {
    std::lock_guard lock(s.ownMu);
    s.current = msg.ID;
  }
  State().SetRunning(msg.ID);
  if (auto st = store::MarkRunning(s.owner, msg.ID); !st)
    logger::Log().Error("taskQueue running mark error.",
                        {logger::String("ID", msg.ID), logger::Err(st.error())});
  const Handling h = handleTaskQueueMsg(s.types, msg, stop);
  State().SetIdle();
  settle(s, msg.ID, h);
}

// A claimed message: give it up after too many deliveries, otherwise run it again.
void retry(WorkerShared& s, const redisx::XMessage& msg, const std::stop_token& stop) {
  // Claimed while a stop was asked for: the claim's delivery is undone and the next process runs it.
  if (stop.stop_requested()) return leave(s, msg.ID);
  auto pending = redisx::XPendingExtOne(streamName, groupName, s.owner.consumer, msg.ID);
  if (!pending) {
    // No delivery count to judge by: the message stays pending and a later claim decides.
    logger::Std().Println("XPendingExtOne error: " + pending.error().message);
    return;
  }
  if (!*pending) {
    // Claimed a moment ago yet not ours: acknowledged, deleted or claimed again meanwhile.
    logger::Log().Error("无法读取XPendingExtOne", {logger::String("ID", msg.ID)});
    return;
  }
  const int64_t count = pending.value()->RetryCount;
  if (count > maxRetry) {
    static auto& givenUp = metrics::Registry::Get().NewCounter("vorra_task_queue_given_up_total",
                                                               "Tasks given up after too many deliveries.");
    givenUp.Inc();
    if (auto st = store::GiveUp(s.owner, msg); !st)
      logger::Std().Println("XAck error: " + st.error().message);
    logger::Log().Error("taskQueue ackTask error.", {logger::Err(Error("任务超过最大重试次数。"))});
    return;
  }
  logger::Log().Warn("taskQueue任务重试。", {logger::String("ID", msg.ID), logger::Int("count", count)});
  run(s, msg, stop);
}

// Nothing new arrived: claim one entry whose owner has not renewed it for the idle time.
void claimOne(WorkerShared& s, const std::stop_token& stop) {
  auto claimed = redisx::XAutoClaim(streamName, groupName, s.owner.consumer, s.options.idleTime, 1);
  if (!claimed) {
    if (claimed.error().Is(redisx::kNil)) return;
    logger::Std().Println("XAutoClaim error: " + claimed.error().message);
    pause(stop, s.options.errorPause);
    return;
  }
  for (const auto& msg : claimed->Messages) retry(s, msg, stop);
}

void step(WorkerShared& s, const std::stop_token& stop) {
  const auto block = std::min(s.options.blockTime, s.options.heartbeat);
  auto read = redisx::XReadGroup(groupName, s.owner.consumer, {{std::string(streamName), ">"}}, 1, block);
  if (read) {
    for (const auto& stream : *read) {
      for (const auto& msg : stream.Messages) {
        // Delivered while a stop was asked for: the next process runs it instead.
        if (stop.stop_requested()) {
          leave(s, msg.ID);
          continue;
        }
        run(s, msg, stop);
      }
    }
    return;
  }
  if (read.error().Is(redisx::kNil)) {
    if (!stop.stop_requested()) claimOne(s, stop);
    return;
  }
  logger::Std().Println("XReadGroup error: " + read.error().message);
  recreateGroupIfMissing(read.error());
  pause(stop, s.options.errorPause);
}

// Reads, dispatches and retries until a stop is requested. Every failure, Redis's or a handler's, is
// printed and the loop goes on.
void loop(WorkerShared& s, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    try {
      step(s, stop);
    } catch (const std::exception& e) {
      logger::Std().Println(std::string("taskQueue worker error: ") + e.what());
      pause(stop, s.options.errorPause);
    } catch (...) {
      logger::Std().Println("taskQueue worker error: unknown exception");
      pause(stop, s.options.errorPause);
    }
  }
}

// Renews the running entry once a heartbeat; a renewal the owner check refuses is logged once per entry.
void tick(WorkerShared& s, const std::stop_token& stop) {
  std::string lost;
  while (!stop.stop_requested()) {
    pause(stop, s.options.heartbeat);
    std::lock_guard lock(s.ownMu);
    if (s.current.empty() || stop.stop_requested()) continue;
    auto renewed = store::Renew(s.owner, s.current);
    if (!renewed) {
      logger::Log().Error("taskQueue heartbeat error.",
                          {logger::String("ID", s.current), logger::Err(renewed.error())});
    } else if (!*renewed && lost != s.current) {
      lost = s.current;
      logger::Log().Error("taskQueue task is no longer owned by this instance.",
                          {logger::String("ID", lost)});
    }
  }
}

}  // namespace

Worker::Worker(TaskTypes types, WorkerOptions options) : shared_(std::make_shared<WorkerShared>()) {
  shared_->owner = {options.instanceID, ConsumerID(options.instanceID)};
  shared_->types = std::move(types);
  shared_->options = std::move(options);
  ticker_ = std::jthread([s = shared_](const std::stop_token& stop) { tick(*s, stop); });
  thread_ = std::jthread([s = shared_](const std::stop_token& stop) {
    loop(*s, stop);
    std::lock_guard lock(s->doneMu);
    s->done = true;
    s->doneCv.notify_all();
  });
}

bool Worker::Stop(std::chrono::steady_clock::duration bound) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  bool ended = false;
  {
    std::unique_lock lock(shared_->doneMu);
    ended = shared_->doneCv.wait_for(lock, bound, [this] { return shared_->done; });
  }
  if (ended) {
    thread_.join();
    ticker_ = {};
    return true;
  }
  std::string busy;
  {
    std::lock_guard lock(shared_->ownMu);
    shared_->abandoned = true;
    busy = std::exchange(shared_->current, {});
  }
  ticker_ = {};
  if (!busy.empty()) leave(*shared_, busy);
  return false;
}

}  // namespace taskQueue
