#pragma once
// The process's Redis client: a connection pool behind a thin set of hash, list, set, JSON and stream
// operations. Every other module reaches Redis through these functions, so the exact commands and
// arguments that the task queue, the device call queue and the session store rely on live here.
//
//   if (auto s = redisx::Init({.Addrs = {"localhost:6379"}, .DB = 12}); !s) ...stop...
//   auto v = redisx::HGet("vorratoolbox:session:abc", "user");
//   if (!v && v.error().Is(redisx::kNil)) { /* no such field */ }
//
// Operations block the calling thread; each command runs on a connection checked out of the pool for
// that command only. Called before Init, any operation ends the process (a programming fault).
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "domain/error.hpp"

namespace redisx {

// Code of the nil reply ("redis: nil"): a missing hash field or key, a blocking read that timed out.
inline constexpr std::string_view kNil = "redis.nil";

// Client settings. Zero values take the client's defaults.
struct Config {
  std::string Mode;                // not used by the layer
  std::vector<std::string> Addrs;  // "host:port"; only the first is used
  std::string Username;
  std::string Password;
  int DB = 0;
  std::string MasterName;  // sentinel master name; ignored: only a single server is supported
  int PoolSize = 0;        // upper bound of open connections
  int MinIdleConns = 0;    // connections opened at Init
  std::chrono::milliseconds DialTimeout{0};
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};
};

using FieldValues = std::vector<std::pair<std::string, std::string>>;
using StringMap = std::map<std::string, std::string>;

// One stream entry: "<milliseconds>-<sequence>" and its fields.
struct XMessage {
  std::string ID;
  StringMap Values;
};

// The messages read from one stream.
struct XStream {
  std::string Stream;
  std::vector<XMessage> Messages;
};

// A pending entry of a consumer group.
struct XPendingExt {
  std::string ID;
  std::string Consumer;
  std::chrono::milliseconds Idle{0};  // since the last delivery
  int64_t RetryCount = 0;             // deliveries so far
};

struct XAutoClaimResult {
  std::vector<XMessage> Messages;
  std::string Start;  // where the next scan would begin ("0-0" when the scan is complete)
};

// Creates the client and checks it with PING. Runs once per process; later calls return the first call's
// outcome at once. When Redis does not answer within 10 seconds it prints the address list and returns
// "Redis 无法访问: <cause>"; start-up then stops.
Status Init(const Config& cfg);

Status HSet(std::string_view key, const FieldValues& values);
template <std::ranges::input_range R>
  requires(!std::same_as<R, FieldValues>)
Status HSet(std::string_view key, const R& values) {
  return HSet(key, FieldValues(std::ranges::begin(values), std::ranges::end(values)));
}
Result<std::string> HGet(std::string_view key, std::string_view field);
Result<StringMap> HGetAll(std::string_view key);
Status Del(const std::vector<std::string>& keys);
Result<bool> ExpireAt(std::string_view key, std::chrono::system_clock::time_point at);

// SET of the value's JSON text; ttl 0 keeps the key forever.
Status SetJSON(std::string_view key, const boost::json::value& value, std::chrono::milliseconds ttl);
Status GetJSON(std::string_view key, boost::json::value* dest);
// SET of the JSON value with its expiry only while `guardKey` holds `guardValue` (a missing guard key
// holds ""), checked and written in one step on the server. Answers whether it was written.
Result<bool> SetJSONIfGuard(std::string_view key, const boost::json::value& value,
                            std::chrono::milliseconds ttl, std::string_view guardKey,
                            std::string_view guardValue);
// The string value of a key; a missing key is "".
Result<std::string> GetOrEmpty(std::string_view key);

Result<int64_t> LLen(std::string_view key);
Result<std::vector<std::string>> LRange(std::string_view key, int64_t start, int64_t stop);
Status RPush(std::string_view key, const std::vector<std::string>& values);
Status LTrim(std::string_view key, int64_t start, int64_t stop);

Status SAdd(std::string_view key, const std::vector<std::string>& members);
Status SRem(std::string_view key, const std::vector<std::string>& members);
Result<std::vector<std::string>> SMembers(std::string_view key);
Result<bool> SIsMember(std::string_view key, std::string_view member);

Result<std::string> XAdd(std::string_view stream, const FieldValues& values);
template <std::ranges::input_range R>
  requires(!std::same_as<R, FieldValues>)
Result<std::string> XAdd(std::string_view stream, const R& values) {
  return XAdd(stream, FieldValues(std::ranges::begin(values), std::ranges::end(values)));
}
Status XGroupCreate(std::string_view stream, std::string_view group, std::string_view start);
// How long XReadGroup waits for new messages unless told otherwise.
inline constexpr std::chrono::milliseconds kXReadGroupBlock{5000};

// Blocks up to 5 seconds; nothing new within that time is the nil reply. `streams` pairs each stream
// with its start identifier (">" for messages never delivered to the group). `block` exists so tests of
// the stream workers need not wait the full 5 seconds per idle read.
Result<std::vector<XStream>> XReadGroup(std::string_view group, std::string_view consumer,
                                        const FieldValues& streams, int64_t count,
                                        std::chrono::milliseconds block = kXReadGroupBlock);
Result<XAutoClaimResult> XAutoClaim(std::string_view stream, std::string_view group,
                                    std::string_view consumer, std::chrono::milliseconds minIdle,
                                    int64_t count);
Result<std::optional<XPendingExt>> XPendingExtOne(std::string_view stream, std::string_view group,
                                                  std::string_view consumer, std::string_view id);
Status XAckDel(std::string_view stream, std::string_view group, const std::vector<std::string>& ids);
// Sets a pending message's idle time and delivery count (XCLAIM ... IDLE RETRYCOUNT JUSTID): a message
// left unfinished by a stopping worker is made due for the next claim without counting as a delivery.
Status XClaimIdle(std::string_view stream, std::string_view group, std::string_view consumer,
                  std::string_view id, std::chrono::milliseconds idle, int64_t retryCount);
// The pending entries of a group between two ids (inclusive), oldest first, at most `count`: one
// XPENDING in its extended form, whatever consumer holds them.
Result<std::vector<XPendingExt>> XPendingRange(std::string_view stream, std::string_view group,
                                               std::string_view start, std::string_view end, int64_t count);
Result<int64_t> XLen(std::string_view stream);
// PING on a connection of the pool (readiness checks).
Status Ping();
Result<std::vector<XMessage>> XRangeN(std::string_view stream, std::string_view start, std::string_view end,
                                      int64_t count);

// JSON conveniences over any type with boost::json value_from / value_to conversions.
template <class T>
  requires(!std::same_as<T, boost::json::value>)
Status SetJSON(std::string_view key, const T& value, std::chrono::milliseconds ttl) {
  boost::json::value v;
  try {
    v = boost::json::value_from(value);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return SetJSON(key, v, ttl);
}

template <class T>
  requires(!std::same_as<T, boost::json::value>)
Status GetJSON(std::string_view key, T* dest) {
  if (dest == nullptr) return Fail("redisx.GetJSON: dest is nil");
  boost::json::value v;
  if (auto st = GetJSON(key, &v); !st) return st;
  try {
    *dest = boost::json::value_to<T>(v);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return {};
}

// Runs a Lua script (EVAL) with its keys and arguments and answers its integer reply. A check and the
// writes it guards go into one script, so that no other client's command falls between them.
Result<int64_t> EvalInt(std::string_view script, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args);

// The same for a script that answers an array: its elements as texts (integers in decimal, nil as "").
Result<std::vector<std::string>> EvalStrings(std::string_view script, const std::vector<std::string>& keys,
                                             const std::vector<std::string>& args);

// Publishes `message` on `channel`: the number of subscribers that received it (0: nobody listens).
Result<int64_t> Publish(std::string_view channel, std::string_view message);

// Runs the commands inside one MULTI ... EXEC on one connection: other clients see all of them or none.
// A command Redis refuses (when queued or when run) fails the whole call with Redis's text.
Status Transaction(const std::vector<std::vector<std::string>>& commands);

}  // namespace redisx
