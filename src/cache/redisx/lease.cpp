/*
 * Takes, retries and gives back a lock kept as a Redis key whose value is the holder's token.
 * Acquire loops over TryAcquire until it succeeds, fails or runs out of time. A non-empty token_
 * marks an object that still owes a release, and moving a lease hands that duty over.
 */
#include "cache/redisx/lease.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "cache/redisx/redisx.hpp"

namespace redisx {

namespace {

// NX and PX act in a single SET, so the key never exists without an expiry. The script turns SET's
// status or nil into 1 or 0, as EvalInt accepts integers only.
constexpr std::string_view kTake =
    "if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end return 0";
// Comparing and deleting in one script matters: between a separate GET and DEL the key could lapse
// and be taken by another holder, whose lease would then be deleted.
constexpr std::string_view kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

}  // namespace

std::string NewLeaseToken() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}-{:016x}", ::getpid(), rng());
}

Result<std::optional<Lease>> Lease::TryAcquire(std::string key, std::chrono::milliseconds ttl) {
  std::string token = NewLeaseToken();
  // Redis refuses a PX of 0 or less, so a shorter ttl is raised to 1 ms.
  auto took = EvalInt(kTake, {key}, {token, std::to_string(std::max<int64_t>(ttl.count(), 1))});
  if (!took) return std::unexpected(took.error());
  if (*took != 1) return std::optional<Lease>();
  return std::optional<Lease>(Lease(std::move(key), std::move(token)));
}

Result<Lease> Lease::Acquire(std::string key, const LeaseOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  // Short waits first (a write holds its lease for milliseconds), then no more than 50 ms apart.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto got = TryAcquire(key, options.ttl);
    if (!got) return std::unexpected(got.error());
    if (*got) return std::move(**got);
    const auto now = std::chrono::steady_clock::now();
    // The deadline is checked after a try, so a wait of 0 still makes one attempt.
    if (now >= deadline)
      return Fail(fmt::format("lease {} is held by another process", key), std::string(kLeaseBusy));
    // The sleep is cut to the time left, which puts the last try at about the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// A moved-from string need not be empty, so exchange clears the source's token; otherwise its
// destructor could release the lease that this object now holds.
Lease::Lease(Lease&& o) noexcept : key_(std::move(o.key_)), token_(std::exchange(o.token_, {})) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The lease held so far is given back first, while key_ and token_ still name it.
    Release();
    key_ = std::move(o.key_);
    token_ = std::exchange(o.token_, {});
  }
  return *this;
}

Lease::~Lease() {
  Release();
}

void Lease::Release() {
  if (token_.empty()) return;
  // A failed release leaves the key to lapse by its TTL.
  (void)EvalInt(kRelease, {key_}, {std::exchange(token_, {})});
}

}  // namespace redisx
