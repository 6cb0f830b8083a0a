// JSON values stored as plain strings.
#include <boost/json.hpp>

#include "cache/redisx/client.hpp"

namespace redisx {

using detail::Args;

// With a zero or negative ttl the key is stored without expiry, and a plain SET also clears any
// expiry the key had before.
Status SetJSON(std::string_view key, const boost::json::value& value, std::chrono::milliseconds ttl) {
  if (value.is_null()) return Fail("redisx.SetJSON: value is nil");
  Args args{"SET", key};
  args.Add(boost::json::serialize(value));
  // Whole seconds go as EX, anything finer as PX, so the expiry is exactly what was asked for.
  if (ttl.count() > 0) {
    // 5000 ms is sent as EX 5, and 1500 ms as PX 1500, since EX would lose the half second.
    if (ttl.count() % 1000 == 0)
      args.Add("EX").Add(static_cast<int64_t>(ttl.count() / 1000));
    else
      args.Add("PX").Add(static_cast<int64_t>(ttl.count()));
  }
  return detail::RunStatus(args);
}

// Stores the value only while the guard key holds guardValue. False means that the guard differed
// and nothing was written; a failed command is reported as an error instead.
Result<bool> SetJSONIfGuard(std::string_view key, const boost::json::value& value,
                            std::chrono::milliseconds ttl, std::string_view guardKey,
                            std::string_view guardValue) {
  // One script, so no write of the guard can fall between the check and the SET.
  static constexpr std::string_view kScript =
      "if (redis.call('GET', KEYS[2]) or '') ~= ARGV[2] then return 0 end "
      "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3]) return 1";
  if (value.is_null()) return Fail("redisx.SetJSONIfGuard: value is nil");
  // Redis rejects a PX of zero or less, so this is caught before the script is sent.
  if (ttl.count() <= 0) return Fail("redisx.SetJSONIfGuard: the expiry must be positive");
  // The "2" tells Redis that two keys follow, which become KEYS[1] and KEYS[2]. The rest arrive as
  // ARGV in the order added: value, guard value, expiry in milliseconds. The script depends on
  // this order.
  auto r = detail::Run(Args{"EVAL", kScript, "2", key, guardKey}
                           .Add(boost::json::serialize(value))
                           .Add(guardValue)
                           .Add(static_cast<int64_t>(ttl.count())));
  if (!r) return std::unexpected(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) return std::unexpected(detail::UnexpectedReply(**r));
  return (*r)->integer == 1;
}

// A missing key and a stored empty string look the same to the caller; only a failed command is an
// error.
Result<std::string> GetOrEmpty(std::string_view key) {
  auto r = detail::Run(Args{"GET", key});
  if (!r) return std::unexpected(r.error());
  if ((*r)->type == REDIS_REPLY_NIL) return std::string();
  return detail::Text(**r);
}

// Writes to dest only after a successful parse, so on any failure the caller's value is unchanged.
// A missing key is an error that wraps NilError.
Status GetJSON(std::string_view key, boost::json::value* dest) {
  if (dest == nullptr) return Fail("redisx.GetJSON: dest is nil");
  auto r = detail::Run(Args{"GET", key});
  if (!r) return std::unexpected(r.error());
  if ((*r)->type == REDIS_REPLY_NIL)
    return std::unexpected(Error::WrapText("redisx.GetJSON: key not found", detail::NilError()));
  // With an error code, malformed JSON is reported through it rather than by an exception.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(detail::Text(**r), ec);
  if (ec) return Fail(ec.message());
  *dest = std::move(v);
  return {};
}

}  // namespace redisx
