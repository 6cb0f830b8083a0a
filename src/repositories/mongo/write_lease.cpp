#include "repositories/mongo/write_lease.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "cache/redisx/lease.hpp"
#include "cache/redisx/redisx.hpp"

namespace mongo {

namespace {

// The keys of one collection share a hash tag, so the scripts also run on a clustered Redis.
std::string Prefix(std::string_view collection) {
  return fmt::format("vorratoolbox:mongoLease:{{{}}}:", collection);
}

// KEYS: whole, document, holders; ARGV: token, ttl in ms.
constexpr std::string_view kTakeDocument = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
if not redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then return 0 end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZADD', KEYS[3], now + tonumber(ARGV[2]), KEYS[2])
redis.call('PEXPIRE', KEYS[3], ARGV[2])
return 1)";

// KEYS: whole, holders; ARGV: token, ttl in ms. Document leases that lapsed without a release no longer
// count.
constexpr std::string_view kTakeCollection = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if redis.call('ZCARD', KEYS[2]) > 0 then return 0 end
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end
return 0)";

// KEYS: the lease, holders; ARGV: token.
constexpr std::string_view kRelease = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], KEYS[1])
return 1)";

// Runs `take` until it answers 1 or the wait is over; short pauses first (a write holds its lease for
// milliseconds), then no more than 50 ms apart.
Status TakeWithin(const std::function<Result<int64_t>()>& take, const std::string& what,
                  std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto took = take();
    if (!took) return std::unexpected(Error::Wrap("mongo write lease", took.error()));
    if (*took == 1) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return Fail(fmt::format("mongo write lease: {} is held by another process", what),
                  std::string(redisx::kLeaseBusy));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<WriteLease> WriteLease::Document(std::string_view collection, std::string_view key,
                                        const WriteLeaseOptions& options) {
  const std::string prefix = Prefix(collection);
  WriteLease lease(prefix + "*", prefix + "doc:" + std::string(key), prefix + "holders",
                   redisx::NewLeaseToken());
  const std::string ttl = std::to_string(options.ttl.count());
  auto st = TakeWithin(
      [&] {
        return redisx::EvalInt(kTakeDocument, {lease.whole_, lease.doc_, lease.holders_},
                               {lease.token_, ttl});
      },
      lease.doc_, options.wait);
  if (!st) {
    lease.token_.clear();  // nothing to release
    return std::unexpected(st.error());
  }
  return lease;
}

Result<WriteLease> WriteLease::Collection(std::string_view collection, const WriteLeaseOptions& options) {
  const std::string prefix = Prefix(collection);
  WriteLease lease(prefix + "*", "", prefix + "holders", redisx::NewLeaseToken());
  const std::string ttl = std::to_string(options.ttl.count());
  auto st = TakeWithin(
      [&] {
        return redisx::EvalInt(kTakeCollection, {lease.whole_, lease.holders_}, {lease.token_, ttl});
      },
      lease.whole_, options.wait);
  if (!st) {
    lease.token_.clear();
    return std::unexpected(st.error());
  }
  return lease;
}

WriteLease::WriteLease(WriteLease&& o) noexcept
    : whole_(std::move(o.whole_)),
      doc_(std::move(o.doc_)),
      holders_(std::move(o.holders_)),
      token_(std::exchange(o.token_, {})) {}

WriteLease::~WriteLease() {
  if (token_.empty()) return;
  // A failed release leaves the lease to lapse by its TTL.
  (void)redisx::EvalInt(kRelease, {doc_.empty() ? whole_ : doc_, holders_}, {token_});
}

}  // namespace mongo
