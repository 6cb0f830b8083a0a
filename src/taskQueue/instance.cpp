#include "taskQueue/instance.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"
#include "taskQueue/queue_store.hpp"

namespace taskQueue {

namespace {

// A value no other process holds: the process id and 64 random bits.
std::string newToken() {
  std::random_device rd;
  const uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
  return fmt::format("{}-{:016x}", ::getpid(), r);
}

std::string millis(std::chrono::milliseconds d) {
  return std::to_string(d.count());
}

}  // namespace

Result<std::unique_ptr<Liveness>> Liveness::Acquire(const LivenessOptions& options) {
  static constexpr std::string_view kTake =
      "if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end return 0";
  const std::string key = store::InstanceKey(options.instanceID);
  std::string token = newToken();
  const auto deadline = std::chrono::steady_clock::now() + 2 * options.ttl;
  Error last("the key is held by another process");
  for (;;) {
    auto took = redisx::EvalInt(kTake, {key}, {token, millis(options.ttl)});
    if (took && *took == 1)
      return std::unique_ptr<Liveness>(
          new Liveness(options, std::move(token)));  // NOLINT: private constructor
    if (!took) last = took.error();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(options.poll);
  }
  return Fail(fmt::format(
      "INSTANCE_ID \"{}\" is in use: another process kept its liveness key {} alive for "
      "{} s ({}); give each instance its own INSTANCE_ID",
      options.instanceID, key, std::chrono::duration<double>(2 * options.ttl).count(), last.message));
}

Liveness::Liveness(LivenessOptions options, std::string token)
    : options_(std::move(options)), key_(store::InstanceKey(options_.instanceID)), token_(std::move(token)) {
  ticker_ = std::jthread([this](const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, stop, options_.ttl / 3, [] { return false; }) && !stop.stop_requested())
      renew();
  });
}

void Liveness::renew() const {
  // Ours: extended. Gone (Redis lost it, or it lapsed while Redis was out of reach): taken again. Another
  // process's: that one started with our id meanwhile, which only an operator can sort out.
  static constexpr std::string_view kRenew =
      "local v = redis.call('GET', KEYS[1]) "
      "if v == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1 end "
      "if not v then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 2 end return 0";
  auto r = redisx::EvalInt(kRenew, {key_}, {token_, millis(options_.ttl)});
  if (!r) {
    logger::Log().Error("instance liveness renewal failed.",
                        {logger::String("key", key_), logger::Err(r.error())});
  } else if (*r == 2) {
    logger::Log().Warn("instance liveness key had lapsed and was taken again.",
                       {logger::String("key", key_)});
  } else if (*r == 0) {
    logger::Log().Error("instance liveness key is held by another process with the same INSTANCE_ID.",
                        {logger::String("key", key_)});
  }
}

void Liveness::Release() {
  if (!ticker_.joinable()) return;
  ticker_ = {};
  static constexpr std::string_view kRelease =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) return 1 end return 0";
  if (auto r = redisx::EvalInt(kRelease, {key_}, {token_}); !r)
    logger::Log().Error("instance liveness key not released.",
                        {logger::String("key", key_), logger::Err(r.error())});
}

Liveness::~Liveness() {
  Release();
}

}  // namespace taskQueue
