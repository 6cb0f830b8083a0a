// JSON values stored as plain strings.
#include <boost/json.hpp>

#include "cache/redisx/client.hpp"

namespace redisx {

using detail::Args;

Status SetJSON(std::string_view key, const boost::json::value& value, std::chrono::milliseconds ttl) {
  if (value.is_null()) return Fail("redisx.SetJSON: value is nil");
  Args args{"SET", key};
  args.Add(boost::json::serialize(value));
  // Whole seconds go as EX, anything finer as PX, so the expiry is exactly what was asked for.
  if (ttl.count() > 0) {
    if (ttl.count() % 1000 == 0)
      args.Add("EX").Add(static_cast<int64_t>(ttl.count() / 1000));
    else
      args.Add("PX").Add(static_cast<int64_t>(ttl.count()));
  }
  return detail::RunStatus(args);
}

Status GetJSON(std::string_view key, boost::json::value* dest) {
  if (dest == nullptr) return Fail("redisx.GetJSON: dest is nil");
  auto r = detail::Run(Args{"GET", key});
  if (!r) return std::unexpected(r.error());
  if ((*r)->type == REDIS_REPLY_NIL)
    return std::unexpected(Error::WrapText("redisx.GetJSON: key not found", detail::NilError()));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(detail::Text(**r), ec);
  if (ec) return Fail(ec.message());
  *dest = std::move(v);
  return {};
}

}  // namespace redisx
