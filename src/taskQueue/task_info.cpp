// The background task list: given-up tasks first, then the stream's messages, each with its status and
// delivery count. Everything comes from Redis, so every instance answers the same list.
#include <unordered_map>

#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"
#include "taskQueue/queue_store.hpp"
#include "taskQueue/task_queue.hpp"

namespace taskQueue {

namespace {

constexpr int64_t kListMax = 1000;

std::string payloadText(const redisx::XMessage& msg) {
  if (auto it = msg.Values.find("payload"); it != msg.Values.end()) return it->second;
  if (auto it = msg.Values.find("taskId"); it != msg.Values.end()) return it->second;
  return {};
}

}  // namespace

Result<std::vector<BackgroundTaskItem>> GetTaskInfoList() {
  auto messages = redisx::XRangeN(streamName, "-", "+", kListMax);
  if (!messages) {
    logger::Log().Error("XRangeN查询失败", {logger::Err(messages.error())});
    return std::unexpected(messages.error());
  }
  // The delivery counts of the listed messages that are pending, in one read.
  std::unordered_map<std::string, int64_t> deliveries;
  if (!messages->empty()) {
    auto pending =
        redisx::XPendingRange(streamName, groupName, messages->front().ID, messages->back().ID, kListMax);
    if (!pending) {
      logger::Log().Error("XPendingExt查询失败", {logger::Err(pending.error())});
      return std::unexpected(pending.error());
    }
    for (const auto& p : *pending) deliveries.emplace(p.ID, p.RetryCount);
  }
  auto lists = store::ReadLists();
  if (!lists) {
    logger::Log().Error("taskQueue state read failed", {logger::Err(lists.error())});
    return std::unexpected(lists.error());
  }

  std::vector<BackgroundTaskItem> list;
  list.reserve(lists->givenUp.size() + messages->size());
  for (const auto& msg : lists->givenUp) list.push_back({msg.ID, "error", 0, payloadText(msg)});
  for (const auto& msg : *messages) {
    std::string status = lists->running.contains(msg.ID)  ? "running"
                         : lists->failed.contains(msg.ID) ? "failed"
                                                          : "pending";
    auto count = deliveries.find(msg.ID);
    list.push_back(
        {msg.ID, std::move(status), count == deliveries.end() ? 0 : count->second, payloadText(msg)});
  }
  return list;
}

}  // namespace taskQueue
