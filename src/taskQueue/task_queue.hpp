#pragma once
// The background task queue: one Redis stream read through a consumer group. Every instance of the server
// is one consumer ("worker-taskQueue:" + its INSTANCE_ID) whose worker thread runs one task at a time by
// handing its message to the handler its type is registered with.
//
//   taskQueue::TaskTypes types;                                           // the table, built in main
//   types.Add<domain::TaskBatchDownload>(TaskTypeBatchDownload, &handleTaskBatchDownload);
//   auto worker = taskQueue::InitTaskQueue(std::move(types), options);    // group + worker, at start-up
//   taskQueue::EnqueueBatchDownloadTask(task);                            // from request handlers
//
// A task runs under its instance's ownership of its pending entry, renewed every heartbeat; an entry whose
// owner stopped renewing (failed, stopped, or died) is claimed by any instance after `idleTime`, counting one
// delivery, and given up once its delivery count passes `maxRetry`.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "domain/error.hpp"
#include "domain/task_batch_download.hpp"
#include "domain/task_payload.hpp"
#include "domain/task_shutdown_statistics.hpp"
#include "domain/task_site_analysis.hpp"
#include "taskQueue/record_run.hpp"

namespace taskQueue {

inline constexpr std::string_view streamName = "vorratoolbox:taskQueueStream";
inline constexpr std::string_view groupName = "task_queue";
// The one consumer name of the time before instances had names of their own; its pending entries are
// taken over at start.
inline constexpr std::string_view legacyConsumerID = "worker-taskQueue";
inline constexpr std::chrono::milliseconds idleTime = std::chrono::minutes(10);
inline constexpr std::chrono::milliseconds heartbeat = std::chrono::minutes(1);
inline constexpr int64_t maxRetry = 3;

// The consumer an instance reads the stream as.
inline std::string ConsumerID(std::string_view instanceID) {
  return std::string(legacyConsumerID) + ":" + std::string(instanceID);
}

inline constexpr std::string_view TaskTypeBatchDownload = "task_BatchDownload";
inline constexpr std::string_view TaskTypeSiteAnalysis = "task_SiteAnalysis";
inline constexpr std::string_view TaskTypeShutdownStatistics = "task_ShutdownStatistics";

using domain::TaskBatchDownload;
using domain::TaskPayload;
using domain::TaskShutdownStatistics;
using domain::TaskSiteAnalysis;

// A task handler runs on the worker thread; an error (or an exception) leaves the message for a retry.
template <class T>
using TaskHandler = std::function<Status(const T&)>;

// A handler that waits for long can watch the worker's stop. When it gives up because a stop was asked
// for, it returns an error with the code kInterrupted: the message is then left pending for the next
// start, as an interrupted delivery that does not count towards the retry limit.
template <class T>
using StoppableTaskHandler = std::function<Status(const T&, const std::stop_token&)>;
inline constexpr std::string_view kInterrupted = "taskqueue.interrupted";
// The code of a payload that does not decode into its type's record (reported as an unmarshal error).
inline constexpr std::string_view kBadPayload = "taskqueue.bad_payload";

// Prints the line a task starts with: "Processing task <id>: <fields>".
void PrintProcessing(std::string_view id, std::string_view fields);
// Prints "Skipping task <id>: <why>" for a message that is done without running.
void PrintSkipped(std::string_view id, std::string_view why);

// The task types an instance runs: type name -> handler. A handler is given the message's id (for its
// log lines), its "payload" text (the JSON envelope {"type", "payload"}) and the worker's stop. A new task
// type needs its record, its handler and one Add line where the table is built.
class TaskTypes {
 public:
  using Handler =
      std::function<Status(std::string_view id, std::string_view payload, const std::stop_token& stop)>;

  // A handler of the envelope's text as it is. A type added with an empty handler is known but not
  // installed: its messages fail and are retried, never dropped as of an unknown type.
  void Add(std::string_view type, Handler handler) {
    table_.insert_or_assign(std::string(type), std::move(handler));
  }

  // A handler of the decoded record T: the envelope is decoded (a record id, when T has one, must be an
  // object id), the start line printed, then the handler called.
  template <class T>
  void Add(std::string_view type, StoppableTaskHandler<T> handler) {
    Add(type, wrap<T>(std::move(handler), {}, {}));
  }
  template <class T>
  void Add(std::string_view type, TaskHandler<T> handler) {
    Add<T>(type, stoppable(std::move(handler)));
  }

  // The same, for a task that works on one record (`recordOf` names it): runs for one record never
  // overlap, across instances too, and a message older than the record's last started run is skipped
  // (see record_run.hpp).
  template <class T>
  void AddPerRecord(std::string_view type, TaskHandler<T> handler,
                    std::function<std::string(const T&)> recordOf, RecordRunOptions options = {}) {
    Add(type, wrap<T>(stoppable(std::move(handler)), std::move(recordOf), options));
  }

  // The entry of a type: null when the type is unknown; an empty handler when it is known but not installed.
  const Handler* Find(std::string_view type) const {
    auto it = table_.find(type);
    return it == table_.end() ? nullptr : &it->second;
  }

 private:
  template <class T>
  static StoppableTaskHandler<T> stoppable(TaskHandler<T> handler) {
    if (!handler) return {};
    return [fn = std::move(handler)](const T& task, const std::stop_token&) { return fn(task); };
  }

  template <class T>
  static Handler wrap(StoppableTaskHandler<T> handler, std::function<std::string(const T&)> recordOf,
                      RecordRunOptions options) {
    if (!handler) return {};
    return [fn = std::move(handler), recordOf = std::move(recordOf), options](
               std::string_view id, std::string_view payload, const std::stop_token& stop) -> Status {
      auto env = decode<T>(payload);
      if (!env) return std::unexpected(env.error());
      PrintProcessing(id, domain::FormatFields(*env));
      if (!recordOf) return fn(env->payload, stop);
      auto run = RecordRun::Begin(env->type, recordOf(env->payload), id, stop, options);
      if (!run) return std::unexpected(run.error());
      if (!*run) {
        PrintSkipped(id, "a later run of its record has started");
        return {};
      }
      return fn(env->payload, stop);
    };
  }

  template <class T>
  static Result<TaskPayload<T>> decode(std::string_view text) {
    Result<TaskPayload<T>> env;
    try {
      env = jsonfields::Decode<TaskPayload<T>>(text);
    } catch (const std::exception& e) {
      return Fail(std::string("json: cannot decode: ") + e.what(), std::string(kBadPayload));
    }
    if (!env) return Fail(env.error().message, std::string(kBadPayload));
    if constexpr (requires { env->payload.Id; }) {
      if (auto st = domain::NormalizeObjectID(env->payload.Id); !st)
        return Fail(st.error().message, std::string(kBadPayload));
    }
    return env;
  }

  std::map<std::string, Handler, std::less<>> table_;
};

class Worker;
struct WorkerOptions;

// Creates the consumer group (an existing one is fine), takes over the entries still pending under the
// legacy consumer name and starts the worker; the caller keeps the worker for as long as the process
// serves and stops it on the way out.
Worker InitTaskQueue(TaskTypes types, const WorkerOptions& options);

// Messages on the stream: waiting, running, or failed and waiting for a retry (finished ones are deleted).
Result<int64_t> StreamLength();

// Appends the envelope as one message whose only field "payload" holds its JSON text.
Status EnqueueJSON(const boost::json::value& envelope);

template <class T>
Status EnqueueTask(const TaskPayload<T>& task) {
  boost::json::value v;
  try {
    v = jsonfields::Write(task);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return EnqueueJSON(v);
}

// Typed forms for the request side: they fill in the type and print the failure with the record's id.
Status EnqueueBatchDownloadTask(const TaskBatchDownload& task);
Status EnqueueSiteAnalysisTask(const TaskSiteAnalysis& task);

// One row of the background task list.
struct BackgroundTaskItem {
  std::string id;
  std::string status;  // "running", "failed", "pending", or "error" for a task given up
  int64_t retry = 0;   // delivery count known to the group, 0 when not pending
  std::string payload;
  VT_JSON_FIELDS(BackgroundTaskItem, id, status, retry, payload)
  bool operator==(const BackgroundTaskItem&) const = default;
};

// The tasks given up (the last 1000, kept for a week), then up to 1000 messages of the stream, oldest
// first. Read from Redis alone, so every instance answers the same list.
Result<std::vector<BackgroundTaskItem>> GetTaskInfoList();

}  // namespace taskQueue
