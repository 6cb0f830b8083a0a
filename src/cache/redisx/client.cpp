/*
 * Owns the process's single Redis pool and turns raw replies into plain values for the operation
 * files. Init probes the server, builds the pool and publishes its pointer; from then on each
 * command passes through detail::Run, which fetches the pool from Client and counts failures. Init
 * must therefore succeed before the first operation. The converters check the reply's type and
 * copy its text, so their results outlive the reply.
 */
#include "cache/redisx/client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace redisx {

namespace {

using std::chrono::milliseconds;

// Written once under the run-once guard of Init; read by every operation.
std::atomic<Pool*> gPool{nullptr};

// Settings that are absent or not positive leave the defaults of PoolOptions in place. Only the
// first address is used.
PoolOptions OptionsOf(const Config& cfg) {
  PoolOptions o;
  const std::string addr = cfg.Addrs.empty() ? std::string("localhost:6379") : cfg.Addrs.front();
  // Splits at the last colon: "cache:6380" gives host "cache" and port 6380. When no number
  // follows the colon, from_chars leaves the default port untouched.
  const auto colon = addr.rfind(':');
  o.host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (colon != std::string::npos) std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), o.port);
  if (o.host.empty()) o.host = "localhost";
  o.username = cfg.Username;
  o.password = cfg.Password;
  o.db = cfg.DB;
  if (cfg.PoolSize > 0) o.maxOpen = static_cast<std::size_t>(cfg.PoolSize);
  if (cfg.DialTimeout.count() > 0) o.dialTimeout = cfg.DialTimeout;
  if (cfg.ReadTimeout.count() > 0) o.ioTimeout = cfg.ReadTimeout;
  // The pool has one timeout for both directions, so the larger one wins. Read 3 s and write 5 s
  // give 5 s here, and 6 s for waiting on a free connection.
  if (cfg.WriteTimeout > o.ioTimeout) o.ioTimeout = cfg.WriteTimeout;
  o.waitTimeout = o.ioTimeout + milliseconds{1000};
  return o;
}

// The start-up PING answers within 10 seconds or counts as a failure: dial and command get half each.
Status Ping(PoolOptions o) {
  o.dialTimeout = std::min(o.dialTimeout, milliseconds{5000});
  o.ioTimeout = std::min(o.ioTimeout, milliseconds{5000});
  // A separate pool that ends with this function, so the shortened timeouts never reach the real
  // one.
  Pool probe(std::move(o));
  const std::vector<std::string> ping{"PING"};
  auto pong = probe.Run(ping);
  if (!pong) return std::unexpected(pong.error());
  return {};
}

// Two addresses a:1 and b:2 become "[a:1 b:2]"; an empty list becomes "[]".
std::string AddressLine(const std::vector<std::string>& addrs) {
  std::string line = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) line += (i == 0 ? "" : " ") + addrs[i];
  return line + "]";
}

}  // namespace

// Only the first call does any work. Later calls ignore their configuration and get the stored
// outcome, so a failed start is not retried; concurrent callers wait for the first to finish.
Status Init(const Config& cfg) {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [&] {
    static std::unique_ptr<Pool> pool;
    const PoolOptions options = OptionsOf(cfg);
    Status ok = Ping(options);
    pool = std::make_unique<Pool>(options);
    if (ok && cfg.MinIdleConns > 0) ok = pool->Warm(static_cast<std::size_t>(cfg.MinIdleConns));
    if (!ok) {
      std::fputs((AddressLine(cfg.Addrs) + "\n").c_str(), stdout);
      std::fflush(stdout);
      outcome = Fail("Redis 无法访问: " + ok.error().message);
      return;
    }
    // Reached only on success. The release store pairs with the acquire load in Client, so a
    // thread that sees the pointer also sees the finished pool.
    gPool.store(pool.get(), std::memory_order_release);
  });
  return outcome;
}

namespace detail {

Pool& Client() {
  Pool* p = gPool.load(std::memory_order_acquire);
  if (p == nullptr) logger::Stderr().Fatal("redisx not initialized, call redisx.Init() first");
  return *p;
}

// Every operation goes through here, so store errors are counted in one place; the error itself is
// still handed to the caller.
Result<ReplyPtr> Run(const Args& args, milliseconds blockFor) {
  auto r = Client().Run(args.argv(), blockFor);
  if (!r) metrics::CountStoreError("redis");
  return r;
}

Status RunStatus(const Args& args) {
  auto r = Run(args);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Carries the kNil code, by which a caller can tell a missing key from a real failure.
Error NilError() {
  return Error("redis: nil", std::string(kNil));
}

Error UnexpectedReply(const redisReply& r) {
  return Error("redis: unexpected reply type " + std::to_string(r.type));
}

// Integers become decimal text, and replies without a string, such as nil, become empty text.
// Copying by length keeps zero bytes inside a value.
std::string Text(const redisReply& r) {
  if (r.type == REDIS_REPLY_INTEGER) return std::to_string(r.integer);
  if (r.str == nullptr) return {};
  return std::string(r.str, r.len);
}

// A nil reply is an error here, but a nil element inside the array becomes an empty string.
Result<std::vector<std::string>> Strings(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY) return std::unexpected(UnexpectedReply(r));
  std::vector<std::string> out;
  out.reserve(r.elements);
  for (std::size_t i = 0; i < r.elements; ++i) out.push_back(Text(*r.element[i]));
  return out;
}

// Redis sends a flat list: a, 1, b, 2 becomes a=1 and b=2. An odd count is refused, and a repeated
// field keeps its last value.
Result<StringMap> PairsToMap(const redisReply& r) {
  StringMap out;
  if (r.type == REDIS_REPLY_NIL) return out;  // an entry deleted while pending has no fields
  if (r.type != REDIS_REPLY_ARRAY || r.elements % 2 != 0) return std::unexpected(UnexpectedReply(r));
  for (std::size_t i = 0; i + 1 < r.elements; i += 2) out[Text(*r.element[i])] = Text(*r.element[i + 1]);
  return out;
}

// A stream entry is an array of exactly two elements: the ID, then the flat list of fields.
Result<XMessage> Message(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 2) return std::unexpected(UnexpectedReply(r));
  auto values = PairsToMap(*r.element[1]);
  if (!values) return std::unexpected(values.error());
  return XMessage{Text(*r.element[0]), std::move(*values)};
}

// Skipped entries can make the result shorter than the reply, while one malformed entry fails the
// whole batch.
Result<std::vector<XMessage>> Messages(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY) return std::unexpected(UnexpectedReply(r));
  std::vector<XMessage> out;
  out.reserve(r.elements);
  for (std::size_t i = 0; i < r.elements; ++i) {
    if (r.element[i]->type == REDIS_REPLY_NIL) continue;  // claimed entry deleted meanwhile (Redis 6.2)
    auto m = Message(*r.element[i]);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace detail

}  // namespace redisx
