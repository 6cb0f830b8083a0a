#include "taskQueue/dispatch.hpp"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "taskQueue/task_queue.hpp"
#include "taskQueue/worker.hpp"
#include "taskQueue/worker_state.hpp"

namespace taskQueue {

namespace {

// The handler table. Registration normally happens before the worker starts, but the lock lets a
// handler be installed at any time; the worker copies the handler out and calls it without the lock.
struct Handlers {
  std::mutex mu;
  StoppableTaskHandler<TaskBatchDownload> batchDownload;
  StoppableTaskHandler<TaskSiteAnalysis> siteAnalysis;
  StoppableTaskHandler<TaskShutdownStatistics> shutdownStatistics;
};

Handlers& handlers() {
  static Handlers h;
  return h;
}

template <class T>
StoppableTaskHandler<T>& slot(Handlers& h) {
  if constexpr (std::same_as<T, TaskBatchDownload>) {
    return h.batchDownload;
  } else if constexpr (std::same_as<T, TaskSiteAnalysis>) {
    return h.siteAnalysis;
  } else {
    return h.shutdownStatistics;
  }
}

template <class T>
void install(StoppableTaskHandler<T> fn) {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  slot<T>(h) = std::move(fn);
}

template <class T>
void install(TaskHandler<T> fn) {
  if (!fn) return install(StoppableTaskHandler<T>());
  install(StoppableTaskHandler<T>(
      [fn = std::move(fn)](const T& task, const std::stop_token&) { return fn(task); }));
}

template <class T>
StoppableTaskHandler<T> handlerFor() {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  return slot<T>(h);
}

// A payload of any shape must come back as a decode error, never as an exception out of the decoder.
template <class T>
Result<T> decode(std::string_view text) {
  try {
    return jsonfields::Decode<T>(text);
  } catch (const std::exception& e) {
    return Fail(std::string("json: cannot decode: ") + e.what());
  }
}

template <class T>
Result<TaskPayload<T>> decodeEnvelope(std::string_view text) {
  auto env = decode<TaskPayload<T>>(text);
  if (!env) return std::unexpected(env.error());
  if (auto st = domain::NormalizeObjectID(env->payload.Id); !st) return std::unexpected(st.error());
  return env;
}

// Runs the handler, turning an exception into an error so that a throwing handler is one failed task.
template <class T>
Status runHandler(std::string_view type, const T& task, const std::stop_token& stop) {
  auto fn = handlerFor<T>();
  if (!fn) return Fail(fmt::format("no handler is installed for {}", type));
  try {
    return fn(task, stop);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("the handler threw an unknown exception");
  }
}

// Decodes and runs a task of a known type. False when the message was settled as failed.
template <class T>
bool runTask(const std::string& id, std::string_view text, std::string_view type, std::string_view name,
             const std::stop_token& stop) {
  auto env = decodeEnvelope<T>(text);
  if (!env) {
    ackTask(id, false, Error::WrapText("unmarshal payload error - " + env.error().message, env.error()));
    return false;
  }
  logger::Std().Println(fmt::format("Processing task {}: {}", id, domain::FormatFields(*env)));
  if (auto st = runHandler(type, env->payload, stop); !st) {
    if (st.error().Is(kInterrupted)) {
      leavePending(id);
      return false;
    }
    ackTask(id, false,
            Error::WrapText(fmt::format("handle task {} error - {}", name, st.error().message), st.error()));
    return false;
  }
  return true;
}

}  // namespace

void RegisterHandler(TaskHandler<TaskBatchDownload> handler) {
  install(std::move(handler));
}
void RegisterHandler(TaskHandler<TaskSiteAnalysis> handler) {
  install(std::move(handler));
}
void RegisterHandler(TaskHandler<TaskShutdownStatistics> handler) {
  install(std::move(handler));
}
void RegisterHandler(StoppableTaskHandler<TaskBatchDownload> handler) {
  install(std::move(handler));
}
void RegisterHandler(StoppableTaskHandler<TaskSiteAnalysis> handler) {
  install(std::move(handler));
}
void RegisterHandler(StoppableTaskHandler<TaskShutdownStatistics> handler) {
  install(std::move(handler));
}

void ackTask(const std::string& id, bool success, const std::optional<Error>& err) {
  static auto& processed = metrics::Registry::Get().NewCounter(
      "vorra_task_queue_processed_total", "Tasks finished and acknowledged (given-up tasks not included).");
  static auto& failed = metrics::Registry::Get().NewCounter(
      "vorra_task_queue_failed_total", "Task handlings that failed and left their task for a retry.");
  if (success && !err) processed.Inc();
  if (!success) failed.Inc();
  if (success) {
    if (auto st = redisx::XAckDel(streamName, groupName, {id}); !st) {
      logger::Std().Println("XAck error: " + st.error().message);
    } else {
      // A retry that succeeded is no longer a failed task.
      State().RemoveFailed(id);
    }
  } else {
    State().AddFailed(id);
    logger::Std().Println("Task queue execution failed, error: " + (err ? err->message : std::string()));
  }
  if (err) logger::Log().Error("taskQueue ackTask error.", {logger::Err(*err)});
}

void handleTaskQueueMsg(const redisx::XMessage& msg, const std::stop_token& stop) {
  const std::string& id = msg.ID;
  auto field = msg.Values.find("payload");
  if (field == msg.Values.end()) {
    ackTask(id, false, Error("unmarshal base error - the message has no \"payload\" field"));
    return;
  }
  const std::string& text = field->second;
  auto base = decode<domain::TaskPayloadBase>(text);
  if (!base) {
    ackTask(id, false, Error::WrapText("unmarshal base error - " + base.error().message, base.error()));
    return;
  }
  const std::string& type = base->type;
  if (type == TaskTypeSiteAnalysis) {
    if (!runTask<TaskSiteAnalysis>(id, text, type, "SiteAnalysis", stop)) return;
  } else if (type == TaskTypeShutdownStatistics) {
    if (!runTask<TaskShutdownStatistics>(id, text, type, "ShutdownStatistics", stop)) return;
  } else if (type == TaskTypeBatchDownload) {
    if (!runTask<TaskBatchDownload>(id, text, type, "BatchDownload", stop)) return;
  } else {
    logger::Std().Println("Unknown task type: " + type);
  }
  ackTask(id, true, std::nullopt);
}

}  // namespace taskQueue
