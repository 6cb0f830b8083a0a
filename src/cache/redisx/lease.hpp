#pragma once
// A lease: a Redis key that names its holder (a random token) and lapses by itself, so work that must not
// run twice at once across processes takes it first, and a holder that dies frees it after its TTL.
//
//   auto lease = redisx::Lease::Acquire("vorratoolbox:lease:…", {.ttl = 10s, .wait = 5s});
//   if (!lease) ...lease.error() (kLeaseBusy when another holder kept it past the wait)...
//   ...the work...
//   // released when `lease` goes (only while the key still holds this token: compare-and-delete)
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace redisx {

// Code of the error when the lease stayed taken for the whole wait.
inline constexpr std::string_view kLeaseBusy = "redis.lease-busy";

struct LeaseOptions {
  std::chrono::milliseconds ttl{10000};  // the key lapses this long after the take, if not released
  std::chrono::milliseconds wait{5000};  // how long Acquire tries while another holder has it; 0: once
};

class [[nodiscard]] Lease {
 public:
  static Result<Lease> Acquire(std::string key, const LeaseOptions& options = {});
  // One try: nothing when another holder has it.
  static Result<std::optional<Lease>> TryAcquire(std::string key, std::chrono::milliseconds ttl);

  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // Deletes the key if it still holds this lease's token; later calls do nothing.
  void Release();
  const std::string& key() const { return key_; }
  const std::string& token() const { return token_; }

 private:
  Lease(std::string key, std::string token) : key_(std::move(key)), token_(std::move(token)) {}
  std::string key_;
  std::string token_;  // empty once released or moved from
};

// A value no other holder uses: the process id and 64 random bits.
std::string NewLeaseToken();

}  // namespace redisx
