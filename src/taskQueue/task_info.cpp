// The background task list: given-up tasks first, then the stream's messages, each with its status and
// delivery count.
#include <chrono>
#include <unordered_set>

#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"
#include "taskQueue/task_queue.hpp"
#include "taskQueue/worker_state.hpp"

namespace taskQueue {

namespace {

constexpr auto kListTimeout = std::chrono::seconds(15);
constexpr int64_t kListMax = 1000;

std::string payloadText(const redisx::XMessage& msg) {
  if (auto it = msg.Values.find("payload"); it != msg.Values.end()) return it->second;
  if (auto it = msg.Values.find("taskId"); it != msg.Values.end()) return it->second;
  return {};
}

}  // namespace

Result<std::vector<BackgroundTaskItem>> GetTaskInfoList() {
  const auto deadline = std::chrono::steady_clock::now() + kListTimeout;
  auto messages = redisx::XRangeN(streamName, "-", "+", kListMax);
  if (!messages) {
    logger::Log().Error("XRangeN查询失败", {logger::Err(messages.error())});
    return std::unexpected(messages.error());
  }
  const auto state = State().Copy();
  const std::unordered_set<std::string> failed(state.failedTaskList.begin(), state.failedTaskList.end());

  std::vector<BackgroundTaskItem> list;
  list.reserve(state.errorTaskList.size() + messages->size());
  auto add = [&](const redisx::XMessage& msg, bool givenUp) -> Status {
    std::string status = givenUp                     ? "error"
                         : msg.ID == state.runningID ? "running"
                         : failed.contains(msg.ID)   ? "failed"
                                                     : "pending";
    Result<std::optional<redisx::XPendingExt>> pending = Fail("context deadline exceeded");
    if (std::chrono::steady_clock::now() < deadline)
      pending = redisx::XPendingExtOne(streamName, groupName, retryConsumerID, msg.ID);
    if (!pending) {
      logger::Log().Error("XPendingExtOne查询失败", {logger::Err(pending.error())});
      return std::unexpected(pending.error());
    }
    list.push_back({msg.ID, std::move(status), *pending ? (*pending)->RetryCount : 0, payloadText(msg)});
    return {};
  };
  for (const auto& msg : state.errorTaskList)
    if (auto st = add(msg, true); !st) return std::unexpected(st.error());
  for (const auto& msg : *messages)
    if (auto st = add(msg, false); !st) return std::unexpected(st.error());
  return list;
}

}  // namespace taskQueue
