#include "repositories/redis/device_call.hpp"

#include <mutex>

#include <fmt/format.h>

#include "cache/redisx/client.hpp"
#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"

namespace redis {

namespace {

using logger::Err;
using logger::String;

std::string ListKey(const std::string& mainId, std::string_view member) {
  return fmt::format("{}{}:{}", kCallFilePrefix, mainId, member);
}

Result<int64_t> ReadInt(const redisx::StringMap& h, const std::string& field) {
  auto it = h.find(field);
  if (it == h.end() || it->second.empty()) return 0;
  try {
    std::size_t used = 0;
    const int64_t v = std::stoll(it->second, &used);
    if (used == it->second.size()) return v;
  } catch (const std::exception&) {
  }
  return Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", it->second));
}

Result<CallFileTasks> ReadList(const std::string& mainId, std::string_view set) {
  auto members = redisx::SMembers(ListKey(mainId, set));
  if (!members) return std::unexpected(members.error());
  CallFileTasks out;
  for (const auto& m : *members) {
    const std::string key = ListKey(mainId, m);
    auto h = redisx::HGetAll(key);
    if (!h) return std::unexpected(h.error());
    if (h->empty()) return Fail(fmt::format("key:{} - No Data", key));
    jobs::BatchDownloadFileTaskInfo t;
    auto get = [&](const char* f) {
      auto it = h->find(f);
      return it == h->end() ? std::string() : it->second;
    };
    t.Sn = get("sn");
    t.Date = get("date");
    t.FileType = get("fileType");
    t.FileSupType = get("fileSubType");
    t.Reason = get("reason");
    auto dev = ReadInt(*h, "devType");
    if (!dev) return std::unexpected(dev.error());
    auto res = ReadInt(*h, "result");
    if (!res) return std::unexpected(res.error());
    t.DevType = *dev;
    t.Result = *res;
    out.emplace(m, std::move(t));
  }
  return out;
}

}  // namespace

Status CreateCallFileTaskList(const std::string& mainId, const CallFileTasks& tasks) {
  if (tasks.empty()) return {};
  std::vector<std::string> ids;
  for (const auto& [taskId, t] : tasks) {
    const std::string key = ListKey(mainId, taskId);
    if (auto st = redisx::HSet(key, redisx::FieldValues{{"sn", t.Sn},
                                                        {"date", t.Date},
                                                        {"fileType", t.FileType},
                                                        {"fileSubType", t.FileSupType},
                                                        {"reason", t.Reason}});
        !st)
      return st;
    if (auto st = redisx::ExpireAt(key, std::chrono::system_clock::now() + kCallFileExpiry); !st)
      return std::unexpected(st.error());
    ids.push_back(taskId);
  }
  return redisx::SAdd(ListKey(mainId, "standby"), ids);
}

Result<CallFileTasks> GetCallFileTaskStandbyList(const std::string& mainId) {
  return ReadList(mainId, "standby");
}

Result<CallFileTasks> GetCallFileTaskFailedList(const std::string& mainId) {
  return ReadList(mainId, "failed");
}

Status UpdateCallFileResult(const std::string& mainId, const std::string& taskId, int64_t result,
                            const std::string& reason) {
  const std::string standby = ListKey(mainId, "standby");
  auto member = redisx::SIsMember(standby, taskId);
  if (!member) return std::unexpected(member.error());
  if (!*member) return Fail(fmt::format("[UpdateBatchDownloadResult]{}中不存在{}", standby, taskId));
  const std::string key = ListKey(mainId, taskId);
  if (result == 1) {
    if (auto st = redisx::Del({key}); !st) {
      logger::Log().Error("[UpdateCallFileResult] 删除成功list失败", {String("key", key), Err(st.error())});
      return st;
    }
  } else {
    if (auto st = redisx::SAdd(ListKey(mainId, "failed"), {taskId}); !st) {
      logger::Log().Error("[UpdateCallFileResult] 添加failed key失败", {String("key", key), Err(st.error())});
      return st;
    }
    if (auto st =
            redisx::HSet(key, redisx::FieldValues{{"result", std::to_string(result)}, {"reason", reason}});
        !st)
      return st;
  }
  if (auto st = redisx::SRem(standby, {taskId}); !st) {
    logger::Log().Error("[UpdateCallFileResult] 删除成功key失败", {String("key", standby), Err(st.error())});
    return st;
  }
  return {};
}

void DeleteCallFileTaskList(const std::string& mainId) {
  const std::string failed = ListKey(mainId, "failed");
  auto members = redisx::SMembers(failed);
  if (!members) {
    logger::Log().Error("[DeleteBatchDownloadTaskList]回去key list失败",
                        {String("key", failed), Err(members.error())});
    return;
  }
  for (const auto& m : *members) {
    const std::string key = ListKey(mainId, m);
    if (auto st = redisx::Del({key}); !st)
      logger::Log().Error("DeleteBatchDownloadTaskList失败", {String("key", key), Err(st.error())});
  }
  (void)redisx::Del({failed});
}

Status TouchCallFileHeartbeat(const std::string& sn, std::chrono::seconds ttl) {
  const std::string key = std::string(kCallFileHeartbeatPrefix) + sn;
  return redisx::detail::RunStatus(redisx::detail::Args{"SET"}.Add(key).Add("1").Add("EX").Add(ttl.count()));
}

Result<bool> CallFileHeartbeatAlive(const std::string& sn) {
  auto r =
      redisx::detail::Run(redisx::detail::Args{"EXISTS"}.Add(std::string(kCallFileHeartbeatPrefix) + sn));
  if (!r) return std::unexpected(r.error());
  return (*r)->integer > 0;
}

Result<std::string> AppendDeviceCall(const std::string& stream, const redisx::FieldValues& values) {
  static std::mutex mu;
  static int64_t lastMs = 0;
  static int64_t lastSeq = 0;
  std::string id;
  {
    std::lock_guard lock(mu);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (now > lastMs) {
      lastMs = now;
      lastSeq = 0;
    } else {
      ++lastSeq;
    }
    id = fmt::format("{}-{}", lastMs, lastSeq);
  }
  auto r = redisx::detail::Run(redisx::detail::Args{"XADD"}.Add(stream).Add(id).AddPairs(values));
  if (r) return redisx::detail::Text(**r);
  // The stream already holds a later id (written before the clock went back): let Redis number it.
  return redisx::XAdd(stream, values);
}

Result<std::vector<std::string>> ListDeviceCallStreams() {
  std::vector<std::string> out;
  std::string cursor = "0";
  do {
    auto r = redisx::detail::Run(redisx::detail::Args{"SCAN"}
                                     .Add(cursor)
                                     .Add("MATCH")
                                     .Add("vorratoolbox:CallVorraFile:*")
                                     .Add("TYPE")
                                     .Add("stream"));
    if (!r) return std::unexpected(r.error());
    const redisReply& reply = **r;
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2) return Fail("SCAN: unexpected reply");
    cursor = redisx::detail::Text(*reply.element[0]);
    auto keys = redisx::detail::Strings(*reply.element[1]);
    if (!keys) return std::unexpected(keys.error());
    out.insert(out.end(), keys->begin(), keys->end());
  } while (cursor != "0");
  return out;
}

}  // namespace redis
