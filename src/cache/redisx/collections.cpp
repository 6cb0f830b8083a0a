// Lists and sets.
#include "cache/redisx/client.hpp"

namespace redisx {

using detail::Args;

namespace {

// Passes a failed command on unchanged before looking at the reply, so callers can wrap a Run call
// directly.
Result<int64_t> Integer(Result<ReplyPtr> r) {
  if (!r) return std::unexpected(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) return std::unexpected(detail::UnexpectedReply(**r));
  return static_cast<int64_t>((*r)->integer);
}

Result<std::vector<std::string>> StringList(Result<ReplyPtr> r) {
  if (!r) return std::unexpected(r.error());
  return detail::Strings(**r);
}

}  // namespace

// Redis reports 0 for a missing key, so that is not an error.
Result<int64_t> LLen(std::string_view key) {
  return Integer(detail::Run(Args{"LLEN", key}));
}

// Both ends are inclusive and negative positions count from the tail: 0 and -1 return the whole
// list.
Result<std::vector<std::string>> LRange(std::string_view key, int64_t start, int64_t stop) {
  return StringList(detail::Run(Args{"LRANGE", key}.Add(start).Add(stop)));
}

// Values are appended in their given order. Redis refuses the command without any value, so the
// vector must not be empty.
Status RPush(std::string_view key, const std::vector<std::string>& values) {
  return detail::RunStatus(Args{"RPUSH", key}.AddAll(values));
}

// Keeps the given range and drops the rest: -100 and -1 leave the newest 100 entries of a list
// filled by RPush.
Status LTrim(std::string_view key, int64_t start, int64_t stop) {
  return detail::RunStatus(Args{"LTRIM", key}.Add(start).Add(stop));
}

// Members already in the set are left as they are; the number added is discarded.
Status SAdd(std::string_view key, const std::vector<std::string>& members) {
  return detail::RunStatus(Args{"SADD", key}.AddAll(members));
}

Status SRem(std::string_view key, const std::vector<std::string>& members) {
  return detail::RunStatus(Args{"SREM", key}.AddAll(members));
}

// Redis promises no order for the members.
Result<std::vector<std::string>> SMembers(std::string_view key) {
  return StringList(detail::Run(Args{"SMEMBERS", key}));
}

// A missing key yields false, while a failed command stays an error.
Result<bool> SIsMember(std::string_view key, std::string_view member) {
  auto n = Integer(detail::Run(Args{"SISMEMBER", key, member}));
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

}  // namespace redisx
