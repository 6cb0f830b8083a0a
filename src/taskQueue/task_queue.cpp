#include "taskQueue/task_queue.hpp"

#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"
#include "taskQueue/queue_store.hpp"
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

Worker InitTaskQueue(TaskTypes types, const WorkerOptions& options) {
  // An existing group answers BUSYGROUP, which is what a restart expects.
  (void)redisx::XGroupCreate(streamName, groupName, "$");
  const store::Owner owner{options.instanceID, ConsumerID(options.instanceID)};
  // Entries the single consumer of earlier versions left pending go on under this instance's name, with
  // their idle times and counts, so they are claimed when they would have been.
  if (auto moved = store::TakeOver(legacyConsumerID, owner); !moved)
    logger::Log().Error("taskQueue take-over of the legacy consumer's entries failed.",
                        {logger::Err(moved.error())});
  else if (*moved > 0)
    logger::Log().Warn("taskQueue took over the legacy consumer's pending entries.",
                       {logger::Int("count", *moved), logger::String("consumer", owner.consumer)});
  if (auto st = store::PruneRunning(); !st)
    logger::Log().Error("taskQueue running marks not pruned.", {logger::Err(st.error())});
  return Worker(std::move(types), options);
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
