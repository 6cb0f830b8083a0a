#include "taskQueue/task_queue.hpp"

#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"
#include "taskQueue/worker.hpp"

namespace taskQueue {

namespace {

template <class T>
Status enqueueTyped(std::string_view type, std::string_view caller, const T& task) {
  auto st = EnqueueTask(TaskPayload<T>{std::string(type), task});
  if (!st)
    logger::Std().Println(
        fmt::format("{} - {} : {}", caller, domain::taskfmt::ObjectID(task.Id), st.error().message));
  return st;
}

}  // namespace

Worker InitTaskQueue() {
  // An existing group answers BUSYGROUP, which is what a restart expects.
  (void)redisx::XGroupCreate(streamName, groupName, "$");
  return Worker();
}

Result<int64_t> StreamLength() {
  return redisx::XLen(streamName);
}

Status EnqueueJSON(const boost::json::value& envelope) {
  std::string text;
  try {
    text = boost::json::serialize(envelope);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  auto id = redisx::XAdd(streamName, redisx::FieldValues{{"payload", std::move(text)}});
  if (!id) return std::unexpected(id.error());
  return {};
}

Status EnqueueBatchDownloadTask(const TaskBatchDownload& task) {
  return enqueueTyped(TaskTypeBatchDownload, "EnqueueBatchDownloadTask", task);
}

Status EnqueueSiteAnalysisTask(const TaskSiteAnalysis& task) {
  return enqueueTyped(TaskTypeSiteAnalysis, "EnqueueSiteAnalysisTask", task);
}

}  // namespace taskQueue
