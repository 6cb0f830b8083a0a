// Hashes, key deletion and expiry.
#include <chrono>

#include "cache/redisx/client.hpp"

namespace redisx {

using detail::Args;

Status HSet(std::string_view key, const FieldValues& values) {
  return detail::RunStatus(Args{"HSET", key}.AddPairs(values));
}

// A field that holds an empty string comes back as "", while a missing field or key is the nil
// error, so callers can tell the two apart.
Result<std::string> HGet(std::string_view key, std::string_view field) {
  auto r = detail::Run(Args{"HGET", key, field});
  if (!r) return std::unexpected(r.error());
  if ((*r)->type == REDIS_REPLY_NIL) return std::unexpected(detail::NilError());
  return detail::Text(**r);
}

Result<StringMap> HGetAll(std::string_view key) {
  auto r = detail::Run(Args{"HGETALL", key});
  if (!r) return std::unexpected(r.error());
  return detail::PairsToMap(**r);
}

Status Del(const std::vector<std::string>& keys) {
  // Redis refuses DEL without keys, so an empty list is answered here without using a connection.
  if (keys.empty()) return Fail("no key provided");
  return detail::RunStatus(Args{"DEL"}.AddAll(keys));
}

Result<bool> ExpireAt(std::string_view key, std::chrono::system_clock::time_point at) {
  // The cast drops the fraction: a time ending in 10.900 s is sent as 10, so the key can lapse up
  // to a second early.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  auto r = detail::Run(Args{"EXPIREAT", key}.Add(static_cast<int64_t>(secs)));
  if (!r) return std::unexpected(r.error());
  // EXPIREAT answers 0 when the key does not exist, which is reported as false and not as an
  // error.
  return (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer == 1;
}

}  // namespace redisx
