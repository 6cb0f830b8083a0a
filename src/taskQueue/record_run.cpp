/*
 * Lets one run at a time work on a record, using Lua scripts that Redis executes atomically. Begin
 * retries one script until it takes the lease, finds the message stale or is stopped; the script
 * records the message id only once the lease is taken. The object it returns renews the lease from
 * its own thread, and its destructor ends that thread before releasing. A random-looking key value
 * is not needed to follow this: the token ties each renewal and release to the run that took the
 * lease.
 */
#include "taskQueue/record_run.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cache/redisx/lease.hpp"
#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"
#include "taskQueue/task_queue.hpp"

namespace taskQueue {

namespace {

// KEYS: the record's last started message, its lease; ARGV: message id, token, ttl in ms.
// Answers -1 for a stale message, 0 while another run holds the lease, 1 when this run took it.
constexpr std::string_view kBegin = R"(
local function before(a, b)
  local am, as = string.match(a, '^(%d+)-(%d+)$')
  local bm, bs = string.match(b, '^(%d+)-(%d+)$')
  if not am or not bm then return false end
  am, as, bm, bs = tonumber(am), tonumber(as), tonumber(bm), tonumber(bs)
  return am < bm or (am == bm and as < bs)
end
local last = redis.call('GET', KEYS[1])
if last and before(ARGV[1], last) then return -1 end
if not redis.call('SET', KEYS[2], ARGV[2], 'NX', 'PX', ARGV[3]) then return 0 end
if not last or before(last, ARGV[1]) then redis.call('SET', KEYS[1], ARGV[1], 'EX', 2592000) end
return 1)";

constexpr std::string_view kRenew = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 0)";

// Deletes only under its own token, so a run whose lease has lapsed cannot remove the lease of the
// run that came after it.
constexpr std::string_view kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

}  // namespace

Result<std::unique_ptr<RecordRun>> RecordRun::Begin(std::string_view type, std::string_view record,
                                                    std::string_view messageId, const std::stop_token& stop,
                                                    const RecordRunOptions& options) {
  const std::string last = fmt::format("vorratoolbox:taskQueue:run:{}:{}", type, record);
  const std::string lease = last + ":lease";
  std::string token = redisx::NewLeaseToken();
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    // Staleness is checked again on every try, so a message can become stale while it waits. With
    // 5-2 recorded, 5-1 answers -1, while 5-2 delivered again can still take the lease.
    auto r = redisx::EvalInt(kBegin, {last, lease},
                             {std::string(messageId), token, std::to_string(options.ttl.count())});
    if (!r) return std::unexpected(r.error());
    if (*r < 0) return std::unique_ptr<RecordRun>();
    if (*r == 1) return std::make_unique<RecordRun>(lease, std::move(token), options.ttl);
    // Nothing notifies this local pair; it serves as a sleep that a stop cuts short. The predicate
    // stays false, so stop_requested() decides.
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, options.poll, [] { return false; }) || stop.stop_requested())
      return Fail("stopped while another run held the record", std::string(kInterrupted));
  }
}

RecordRun::RecordRun(std::string lease, std::string token, std::chrono::milliseconds ttl)
    : lease_(std::move(lease)), token_(std::move(token)) {
  renewer_ = std::jthread([this, ttl](const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // With a ttl of 30000 ms it renews every 10 s, so one failed call leaves time for another
    // before the lease lapses.
    while (!cv.wait_for(lock, stop, ttl / 3, [] { return false; }) && !stop.stop_requested()) {
      auto ok = redisx::EvalInt(kRenew, {lease_}, {token_, std::to_string(ttl.count())});
      if (ok && *ok == 0)
        logger::Log().Warn("record run lease lost: another run may start", {logger::String("lease", lease_)});
    }
  });
}

RecordRun::~RecordRun() {
  // Joined before the release: a renewal after the delete would get 0 and log a lost lease.
  renewer_.request_stop();
  if (renewer_.joinable()) renewer_.join();
  (void)redisx::EvalInt(kRelease, {lease_}, {token_});
}

}  // namespace taskQueue
