#pragma once
// The background task queue: one Redis stream read through a consumer group by a single worker thread
// that runs one task at a time by handing its record to the handler of its type.
//
//   taskQueue::RegisterHandler(&handleTaskBatchDownload);   // before InitTaskQueue
//   taskQueue::InitTaskQueue();                             // group + worker thread, once at start-up
//   taskQueue::EnqueueBatchDownloadTask(task);              // from request handlers
//
// A failed task stays pending in the group; after it has been idle for `idleTime` the worker claims it
// again, and gives it up once its delivery count passes `maxRetry`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/error.hpp"
#include "domain/task_batch_download.hpp"
#include "domain/task_payload.hpp"
#include "domain/task_shutdown_statistics.hpp"
#include "domain/task_site_analysis.hpp"

namespace taskQueue {

inline constexpr std::string_view streamName = "vorratoolbox:taskQueueStream";
inline constexpr std::string_view groupName = "task_queue";
inline constexpr std::string_view consumerID = "worker-taskQueue";
inline constexpr std::string_view retryConsumerID = consumerID;
inline constexpr std::chrono::milliseconds idleTime = std::chrono::minutes(10);
inline constexpr int64_t maxRetry = 3;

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

// Installs the handler of a task type; a later call replaces it. A message of a known type whose handler
// is not installed counts as a failed handling, so the task is kept for a retry instead of being dropped.
void RegisterHandler(TaskHandler<TaskBatchDownload> handler);
void RegisterHandler(TaskHandler<TaskSiteAnalysis> handler);
void RegisterHandler(TaskHandler<TaskShutdownStatistics> handler);
void RegisterHandler(StoppableTaskHandler<TaskBatchDownload> handler);
void RegisterHandler(StoppableTaskHandler<TaskSiteAnalysis> handler);
void RegisterHandler(StoppableTaskHandler<TaskShutdownStatistics> handler);

class Worker;

// Creates the consumer group (an existing one is fine) and starts the worker thread; the caller keeps the
// worker for as long as the process serves and stops it on the way out.
Worker InitTaskQueue();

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

// The tasks given up since start, then up to 1000 messages of the stream, oldest first.
Result<std::vector<BackgroundTaskItem>> GetTaskInfoList();

}  // namespace taskQueue
