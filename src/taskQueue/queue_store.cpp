#include "taskQueue/queue_store.hpp"

#include <exception>
#include <utility>

#include <boost/json.hpp>

#include "taskQueue/task_queue.hpp"

namespace taskQueue::store {

namespace {

using std::chrono::milliseconds;

// Every owner-checked script starts the same way. KEYS[1] the stream; ARGV[1] the group, ARGV[2] the
// consumer, ARGV[3] the entry id. `p` is the entry's pending record [id, consumer, idle, deliveries].
constexpr std::string_view kOwned =
    "local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[3], ARGV[3], 1, ARGV[2]) "
    "if #p == 0 then return 0 end ";
// KEYS[2] the running hash, ARGV[4] the instance: its mark goes when it names the entry.
constexpr std::string_view kUnmark =
    "if redis.call('HGET', KEYS[2], ARGV[4]) == ARGV[3] then redis.call('HDEL', KEYS[2], ARGV[4]) end ";

std::string script(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

const std::string& renewScript() {
  static const std::string s =
      script({kOwned, "redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[3], 'JUSTID') return 1"});
  return s;
}

// KEYS[3] the failed hash.
const std::string& ackScript() {
  static const std::string s = script({kOwned, kUnmark,
                                       "redis.call('XACK', KEYS[1], ARGV[1], ARGV[3]) "
                                       "redis.call('XDEL', KEYS[1], ARGV[3]) "
                                       "redis.call('HDEL', KEYS[3], ARGV[3]) return 1"});
  return s;
}

// ARGV[5] the idle time to set. The delivery that is being undone was counted when it was made.
const std::string& leaveScript() {
  static const std::string s =
      script({kOwned, kUnmark,
              "local n = p[1][4] - 1 if n < 0 then n = 0 end "
              "redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[3], 'IDLE', ARGV[5], "
              "'RETRYCOUNT', n, 'JUSTID') return 1"});
  return s;
}

// KEYS[3] the failed hash, KEYS[4] the given-up list; ARGV[5] the entry as JSON, ARGV[6] how many entries
// the list keeps, ARGV[7] its expiry.
const std::string& giveUpScript() {
  static const std::string s = script({kOwned, kUnmark,
                                       "redis.call('XACK', KEYS[1], ARGV[1], ARGV[3]) "
                                       "redis.call('XDEL', KEYS[1], ARGV[3]) "
                                       "redis.call('HDEL', KEYS[3], ARGV[3]) "
                                       "redis.call('RPUSH', KEYS[4], ARGV[5]) "
                                       "redis.call('LTRIM', KEYS[4], -tonumber(ARGV[6]), -1) "
                                       "redis.call('PEXPIRE', KEYS[4], ARGV[7]) return 1"});
  return s;
}

std::vector<std::string> keys(std::initializer_list<std::string_view> k) {
  return {k.begin(), k.end()};
}

std::vector<std::string> ownerArgs(const Owner& o, std::string_view id) {
  return {std::string(groupName), o.consumer, std::string(id), o.instance};
}

std::string ms(milliseconds d) {
  return std::to_string(d.count());
}

Result<bool> flag(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return *r == 1;
}

Status status(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<bool> Renew(const Owner& o, std::string_view id) {
  return flag(redisx::EvalInt(renewScript(), keys({streamName}), ownerArgs(o, id)));
}

Result<bool> Ack(const Owner& o, std::string_view id) {
  return flag(redisx::EvalInt(ackScript(), keys({streamName, kRunningKey, kFailedKey}), ownerArgs(o, id)));
}

Result<bool> Leave(const Owner& o, std::string_view id, milliseconds idle) {
  auto args = ownerArgs(o, id);
  args.push_back(ms(idle));
  return flag(redisx::EvalInt(leaveScript(), keys({streamName, kRunningKey}), args));
}

Result<bool> GiveUp(const Owner& o, const redisx::XMessage& msg) {
  boost::json::object values;
  for (const auto& [k, v] : msg.Values) values[k] = v;
  auto args = ownerArgs(o, msg.ID);
  args.push_back(boost::json::serialize(boost::json::object{{"id", msg.ID}, {"values", std::move(values)}}));
  args.push_back(std::to_string(kGivenUpKept));
  args.push_back(ms(kStateTTL));
  return flag(
      redisx::EvalInt(giveUpScript(), keys({streamName, kRunningKey, kFailedKey, kGivenUpKey}), args));
}

Status MarkRunning(const Owner& o, std::string_view id) {
  static constexpr std::string_view kScript =
      "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) redis.call('PEXPIRE', KEYS[1], ARGV[3]) return 1";
  return status(redisx::EvalInt(kScript, keys({kRunningKey}), {o.instance, std::string(id), ms(kStateTTL)}));
}

Status MarkFailed(const Owner& o, std::string_view id) {
  static constexpr std::string_view kScript =
      "if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then redis.call('HDEL', KEYS[1], ARGV[1]) end "
      "redis.call('HSETNX', KEYS[2], ARGV[2], ARGV[3]) redis.call('PEXPIRE', KEYS[2], ARGV[4]) return 1";
  const auto now =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return status(redisx::EvalInt(kScript, keys({kRunningKey, kFailedKey}),
                                {o.instance, std::string(id), ms(now), ms(kStateTTL)}));
}

Status PruneRunning() {
  // The liveness keys are named from their prefix inside the script: the layer uses one server only.
  static constexpr std::string_view kScript =
      "local n = 0 "
      "for _, who in ipairs(redis.call('HKEYS', KEYS[1])) do "
      "  if redis.call('EXISTS', ARGV[1] .. who) == 0 then redis.call('HDEL', KEYS[1], who) n = n + 1 end "
      "end return n";
  return status(redisx::EvalInt(kScript, keys({kRunningKey}), {std::string(kInstanceKeyPrefix)}));
}

Result<int64_t> TakeOver(std::string_view from, const Owner& o) {
  // A batch per call, each entry claimed with its own idle time and count; ARGV[2] the old consumer,
  // ARGV[3] the new one.
  static constexpr std::string_view kScript =
      "local p = redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 100, ARGV[2]) "
      "for _, e in ipairs(p) do "
      "  redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[3], 0, e[1], 'IDLE', e[3], 'RETRYCOUNT', e[4], "
      "'JUSTID') "
      "end return #p";
  int64_t moved = 0;
  for (;;) {
    auto n =
        redisx::EvalInt(kScript, keys({streamName}), {std::string(groupName), std::string(from), o.consumer});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return moved;
    moved += *n;
  }
}

Result<Lists> ReadLists() {
  Lists out;
  auto running = redisx::HGetAll(kRunningKey);
  if (!running) return std::unexpected(running.error());
  for (auto& [who, id] : *running) out.running.insert(std::move(id));
  auto failed = redisx::HGetAll(kFailedKey);
  if (!failed) return std::unexpected(failed.error());
  for (auto& [id, since] : *failed) out.failed.insert(id);
  auto givenUp = redisx::LRange(kGivenUpKey, 0, -1);
  if (!givenUp) return std::unexpected(givenUp.error());
  for (const auto& text : *givenUp) {
    // An entry this code did not write is skipped rather than failing the whole list.
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) continue;
    const auto& obj = v.as_object();
    const auto* id = obj.if_contains("id");
    const auto* values = obj.if_contains("values");
    if (id == nullptr || !id->is_string() || values == nullptr || !values->is_object()) continue;
    redisx::XMessage msg{std::string(id->as_string()), {}};
    for (const auto& [k, val] : values->as_object())
      if (val.is_string()) msg.Values.emplace(std::string(k), std::string(val.as_string()));
    out.givenUp.push_back(std::move(msg));
  }
  return out;
}

}  // namespace taskQueue::store
