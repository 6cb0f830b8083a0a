/*
 * Keeps batches of device file calls in Redis, with a stream and a lease per device.
 * AppendDeviceCall queues a call and records it as waiting, ReadDeviceCalls hands it to the
 * worker, UpdateCallFileResult moves it out of the waiting set, and AckDeviceCall removes its
 * entry so that EndDeviceStream can close the stream once it is empty. Changes that must hold
 * together run inside one Lua script, which Redis executes without letting other commands in
 * between. The functions keep no state in the process, so what workers share is in the keys.
 */
#include "repositories/redis/device_call.hpp"

#include <fmt/format.h>

#include "cache/redisx/client.hpp"
#include "logger/logger.hpp"

namespace redis {

namespace {

using logger::Err;
using logger::String;
using redisx::detail::Args;

// Sets, the content index and call hashes of a batch share this key scheme: `member` is a set name
// such as "standby" or a call id. An empty member gives the bare prefix "...:<batch>:", to which
// the append script adds the id itself.
std::string ListKey(const std::string& mainId, std::string_view member) {
  return fmt::format("{}{}:{}", kCallFilePrefix, mainId, member);
}

std::string Prefixed(std::string_view prefix, std::string_view sn) {
  return std::string(prefix) + std::string(sn);
}

int64_t ExpiryMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kCallFileExpiry).count();
}

// An absent or empty field reads as 0, which hashes written without "result" rely on. The whole
// text must be consumed: for "12x" stoll stops after 2 of 3 characters, so the value is refused
// instead of being read as 12.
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

// Reads the set first and then one hash per member, in separate commands, so a hash can vanish in
// between; that member is still listed, as failed. A Redis error or a malformed number ends the
// read with no partial list.
Result<CallFileTasks> ReadList(const std::string& mainId, std::string_view set) {
  auto members = redisx::SMembers(ListKey(mainId, set));
  if (!members) return std::unexpected(members.error());
  CallFileTasks out;
  for (const auto& m : *members) {
    const std::string key = ListKey(mainId, m);
    auto h = redisx::HGetAll(key);
    if (!h) return std::unexpected(h.error());
    domain::BatchDownloadFileTaskInfo t;
    if (h->empty()) {
      // The hash expired or was lost: the call can no longer be recorded, so it counts as failed.
      t.Result = -1;
      t.Reason = fmt::format("key:{} - No Data", key);
      out.emplace(m, std::move(t));
      continue;
    }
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

// EVAL takes the number of keys before the keys themselves; that count is what splits the rest
// into KEYS and ARGV, so the two lists must be passed in the order the script indexes them.
Result<redisx::ReplyPtr> Eval(std::string_view script, std::initializer_list<std::string> keys,
                              std::initializer_list<std::string> args) {
  Args a{"EVAL", script};
  a.Add(static_cast<int64_t>(keys.size())).AddAll(keys).AddAll(args);
  return redisx::detail::Run(a);
}

Result<int64_t> EvalInt(std::string_view script, std::initializer_list<std::string> keys,
                        std::initializer_list<std::string> args) {
  auto r = Eval(script, keys, args);
  if (!r) return std::unexpected(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) return std::unexpected(redisx::detail::UnexpectedReply(**r));
  return (*r)->integer;
}

// KEYS: stream, waiting set, failed set, content index, active set, lease, heartbeat.
// ARGV: content, payload, taskInfo, hash key prefix, sn, group, expiry ms, token, lease ms, heartbeat s,
//       date, fileType, fileSubType, devType.
constexpr std::string_view kAppendScript = R"lua(
local id = redis.call('HGET', KEYS[4], ARGV[1])
local queued = 0
if not id then
  redis.pcall('XGROUP', 'CREATE', KEYS[1], ARGV[6], '0', 'MKSTREAM')
  local entry = redis.call('XADD', KEYS[1], '*', 'payload', ARGV[2], 'taskInfo', ARGV[3])
  id = ARGV[5] .. ':' .. entry
  local key = ARGV[4] .. id
  redis.call('HSET', key, 'sn', ARGV[5], 'date', ARGV[11], 'fileType', ARGV[12], 'fileSubType', ARGV[13],
             'devType', ARGV[14], 'reason', '', 'result', '0')
  redis.call('PEXPIRE', key, ARGV[7])
  redis.call('SADD', KEYS[2], id)
  redis.call('HSET', KEYS[4], ARGV[1], id)
  redis.call('SADD', KEYS[5], ARGV[5])
  queued = 1
end
for i = 2, 4 do
  if redis.call('EXISTS', KEYS[i]) == 1 then redis.call('PEXPIRE', KEYS[i], ARGV[7]) end
end
redis.call('SET', KEYS[7], '1', 'EX', ARGV[10])
local ours = 0
if redis.call('SET', KEYS[6], ARGV[8], 'NX', 'PX', ARGV[9]) then
  ours = 1
elseif redis.call('GET', KEYS[6]) == ARGV[8] then
  redis.call('PEXPIRE', KEYS[6], ARGV[9])
  ours = 1
end
return {id, queued, ours}
)lua";

// KEYS: waiting set, failed set, call hash. ARGV: call id, result, reason, expiry ms.
constexpr std::string_view kResultScript = R"lua(
if redis.call('SREM', KEYS[1], ARGV[1]) == 0 then return 0 end
if ARGV[2] == '1' then
  redis.call('DEL', KEYS[3])
else
  redis.call('SADD', KEYS[2], ARGV[1])
  redis.call('PEXPIRE', KEYS[2], ARGV[4])
  redis.call('HSET', KEYS[3], 'result', ARGV[2], 'reason', ARGV[3])
  redis.call('PEXPIRE', KEYS[3], ARGV[4])
end
if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[4]) end
return 1
)lua";

// KEYS: stream, lease, active set. ARGV: token, sn.
constexpr std::string_view kEndScript = R"lua(
if redis.call('GET', KEYS[2]) ~= ARGV[1] then return -1 end
if redis.call('EXISTS', KEYS[1]) == 1 and redis.call('XLEN', KEYS[1]) > 0 then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[3], ARGV[2])
redis.call('DEL', KEYS[2])
return 1
)lua";

// KEYS: stream. ARGV: group, entry id.
constexpr std::string_view kAckScript = R"lua(
redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
return redis.call('XDEL', KEYS[1], ARGV[2])
)lua";

// KEYS: lease. ARGV: token, ttl ms.
constexpr std::string_view kTakeLeaseScript = R"lua(
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1
end
return 0
)lua";

// KEYS and ARGV as for taking the lease. A lapsed lease reads as false and so never equals the
// token: renewing cannot bring back a lease that has expired, the caller has to take it anew.
constexpr std::string_view kRenewLeaseScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)lua";

// KEYS: lease. ARGV: token. The comparison keeps a holder whose lease lapsed from deleting the one
// its successor has taken since.
constexpr std::string_view kReleaseLeaseScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

// KEYS: call hash.
constexpr std::string_view kMarkRequestedScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('HSET', KEYS[1], 'requested', '1')
return 1
)lua";

}  // namespace

// Must stay in step with kAppendScript, which builds the same form in Lua: sn "A1" and entry "5-0"
// give "A1:5-0".
std::string DeviceCallId(std::string_view sn, std::string_view entryId) {
  return fmt::format("{}:{}", sn, entryId);
}

// The hashes are written before their ids enter the waiting set, so a reader of the set does not
// meet an id whose hash is still to come. An error stops the work at once and leaves the hashes
// written so far to their expiry. An empty list returns early because SADD needs a member.
Status CreateCallFileTaskList(const std::string& mainId, const CallFileTasks& tasks) {
  if (tasks.empty()) return {};
  std::vector<std::string> ids;
  for (const auto& [taskId, t] : tasks) {
    const std::string key = ListKey(mainId, taskId);
    if (auto st = redisx::HSet(key, redisx::FieldValues{{"sn", t.Sn},
                                                        {"date", t.Date},
                                                        {"fileType", t.FileType},
                                                        {"fileSubType", t.FileSupType},
                                                        {"devType", std::to_string(t.DevType)},
                                                        {"reason", t.Reason}});
        !st)
      return st;
    if (auto st = redisx::ExpireAt(key, std::chrono::system_clock::now() + kCallFileExpiry); !st)
      return std::unexpected(st.error());
    ids.push_back(taskId);
  }
  const std::string standby = ListKey(mainId, "standby");
  if (auto st = redisx::SAdd(standby, ids); !st) return st;
  if (auto st = redisx::ExpireAt(standby, std::chrono::system_clock::now() + kCallFileExpiry); !st)
    return std::unexpected(st.error());
  return {};
}

Result<CallFileTasks> GetCallFileTaskStandbyList(const std::string& mainId) {
  return ReadList(mainId, "standby");
}

Result<CallFileTasks> GetCallFileTaskFailedList(const std::string& mainId) {
  return ReadList(mainId, "failed");
}

// Only result 1 counts as success; any other value puts the call in the failed set and renews the
// expiry of its hash. The script's first step is SREM, whose count decides between callers: the
// first removes the member and goes on, a second one for the same id removes nothing, gets 0 and
// ends in the error below.
Status UpdateCallFileResult(const std::string& mainId, const std::string& taskId, int64_t result,
                            const std::string& reason) {
  const std::string standby = ListKey(mainId, "standby");
  auto r = EvalInt(kResultScript, {standby, ListKey(mainId, "failed"), ListKey(mainId, taskId)},
                   {taskId, std::to_string(result), reason, std::to_string(ExpiryMs())});
  if (!r) {
    logger::Log().Error("[UpdateCallFileResult] 更新召唤结果失败", {String("key", standby), Err(r.error())});
    return std::unexpected(r.error());
  }
  if (*r == 0) return Fail(fmt::format("[UpdateBatchDownloadResult]{}中不存在{}", standby, taskId));
  return {};
}

Result<bool> CallFileWaiting(const std::string& mainId, const std::string& taskId) {
  return redisx::SIsMember(ListKey(mainId, "standby"), taskId);
}

// The script's 0 for a missing hash is deliberately not an error here. Its EXISTS test matters
// because HSET would otherwise create a new hash holding just this field and no expiry.
Status MarkCallFileRequested(const std::string& mainId, const std::string& taskId) {
  auto r = EvalInt(kMarkRequestedScript, {ListKey(mainId, taskId)}, {});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> CallFileRequested(const std::string& mainId, const std::string& taskId) {
  auto v = redisx::HGet(ListKey(mainId, taskId), "requested");
  if (!v) {
    // Nil covers both a hash that is gone and one without the field; either way no request is on
    // record.
    if (v.error().Is(redisx::kNil)) return false;
    return std::unexpected(v.error());
  }
  return *v == "1";
}

// The failed set has to be read before it is deleted, since it is what names the remaining hashes;
// successful calls lost theirs when their result was recorded. Errors are only logged: if the set
// cannot be read nothing is deleted, and the keys go when they expire.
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
  (void)redisx::Del({failed, ListKey(mainId, "calls")});
}

// Only the key's existence carries meaning, not its value "1". SET with EX writes value and expiry
// in one command, so a heartbeat never stays behind without a time limit.
Status TouchCallFileHeartbeat(const std::string& sn, std::chrono::seconds ttl) {
  return redisx::detail::RunStatus(
      Args{"SET"}.Add(Prefixed(kCallFileHeartbeatPrefix, sn)).Add("1").Add("EX").Add(ttl.count()));
}

Result<bool> CallFileHeartbeatAlive(const std::string& sn) {
  auto r = redisx::detail::Run(Args{"EXISTS"}.Add(Prefixed(kCallFileHeartbeatPrefix, sn)));
  if (!r) return std::unexpected(r.error());
  return (*r)->integer > 0;
}

Result<AppendedCall> AppendDeviceCall(const DeviceCallAppend& a) {
  const auto& t = a.call;
  // The unit separator keeps the fields apart: without it, date "1" with type "23" and date "12"
  // with type "3" would give the same content and the second call would pass for a duplicate.
  const std::string content =
      fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", t.DevType, t.Sn, t.Date, t.FileType, t.FileSupType);
  // Both lists are positional and must match KEYS[1] to KEYS[7] and ARGV[1] to ARGV[14]. The hash
  // key is passed as a prefix because the call id exists only after XADD has returned the entry
  // id. The group starts at '0', so entries already in the stream are delivered too, and pcall
  // absorbs the error when the group exists. For a duplicate the script skips the queuing but
  // still renews expiries and heartbeat and tries the lease.
  auto r = Eval(
      kAppendScript,
      {Prefixed(kDeviceStreamPrefix, a.sn), ListKey(a.mainId, "standby"), ListKey(a.mainId, "failed"),
       ListKey(a.mainId, "calls"), std::string(kActiveDevices), Prefixed(kDeviceLeasePrefix, a.sn),
       Prefixed(kCallFileHeartbeatPrefix, a.sn)},
      {content, a.payload, a.taskInfo, ListKey(a.mainId, ""), a.sn, std::string(kDeviceCallGroup),
       std::to_string(ExpiryMs()), a.token, std::to_string(a.lease.count()),
       std::to_string(a.heartbeat.count()), t.Date, t.FileType, t.FileSupType, std::to_string(t.DevType)});
  if (!r) return std::unexpected(r.error());
  const redisReply& reply = **r;
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3)
    return std::unexpected(redisx::detail::UnexpectedReply(reply));
  return AppendedCall{.callId = redisx::detail::Text(*reply.element[0]),
                      .queued = reply.element[1]->integer == 1,
                      .leaseOurs = reply.element[2]->integer == 1};
}

// The lease is not checked here, so the caller must hold it: all holders share one consumer name.
// An entry read with `pending` stays pending until AckDeviceCall, so reading again from "0"
// without acknowledging returns the same entry.
Result<std::vector<redisx::XMessage>> ReadDeviceCalls(const std::string& sn, bool pending,
                                                      std::chrono::milliseconds block) {
  auto r = redisx::XReadGroup(kDeviceCallGroup, kDeviceCallConsumer,
                              {{Prefixed(kDeviceStreamPrefix, sn), pending ? "0" : ">"}}, 1, block);
  if (!r) return std::unexpected(r.error());
  std::vector<redisx::XMessage> out;
  for (auto& s : *r)
    for (auto& m : s.Messages) out.push_back(std::move(m));
  return out;
}

// Acknowledging alone would leave the entry in the stream, where XLEN still counts it and
// EndDeviceStream would keep answering NotEmpty. An entry that is already gone is no error.
Status AckDeviceCall(const std::string& sn, const std::string& entryId) {
  auto r = EvalInt(kAckScript, {Prefixed(kDeviceStreamPrefix, sn)}, {std::string(kDeviceCallGroup), entryId});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The script answers 1 for ended, 0 for entries left and -1 for a lease that is not the token's.
// Test and deletion are one step, so a concurrent append falls either before it, giving NotEmpty,
// or after it, when it creates the stream afresh and finds the lease free.
Result<StreamEnd> EndDeviceStream(const std::string& sn, const std::string& token) {
  auto r = EvalInt(
      kEndScript,
      {Prefixed(kDeviceStreamPrefix, sn), Prefixed(kDeviceLeasePrefix, sn), std::string(kActiveDevices)},
      {token, sn});
  if (!r) return std::unexpected(r.error());
  if (*r == 1) return StreamEnd::Ended;
  if (*r == 0) return StreamEnd::NotEmpty;
  return StreamEnd::NotOurs;
}

// Taking a lease the token already holds extends it and returns true; false means another token
// holds it.
Result<bool> TakeDeviceLease(const std::string& sn, const std::string& token, std::chrono::milliseconds ttl) {
  auto r =
      EvalInt(kTakeLeaseScript, {Prefixed(kDeviceLeasePrefix, sn)}, {token, std::to_string(ttl.count())});
  if (!r) return std::unexpected(r.error());
  return *r == 1;
}

// False means the lease lapsed or passed to another token, so the caller no longer owns the
// device's stream.
Result<bool> RenewDeviceLease(const std::string& sn, const std::string& token,
                              std::chrono::milliseconds ttl) {
  auto r =
      EvalInt(kRenewLeaseScript, {Prefixed(kDeviceLeasePrefix, sn)}, {token, std::to_string(ttl.count())});
  if (!r) return std::unexpected(r.error());
  return *r == 1;
}

// A lease that has expired or belongs to another token is left as it is and still counts as
// success; only a failed command is an error.
Status ReleaseDeviceLease(const std::string& sn, const std::string& token) {
  auto r = EvalInt(kReleaseLeaseScript, {Prefixed(kDeviceLeasePrefix, sn)}, {token});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The scripts set no expiry on this set: a device stays in it until EndDeviceStream removes it,
// even when its lease has lapsed.
Result<std::vector<std::string>> ListActiveDevices() {
  return redisx::SMembers(kActiveDevices);
}

}  // namespace redis
