/*
 * Turns a bearer token into claims, stores them on the request and lets it continue, or answers
 * with a JSON rejection. AuthMiddleware builds the handler: it takes the token from Authorization
 * or, on WebSocket upgrades without that header, from the offered subprotocols, and passes it to
 * casdoor::ParseJwtToken. The claims become a request local before the next handler runs, and
 * CurrentUser reads them from there, so it finds a user only after that step.
 */
#include "middleware/auth.hpp"

#include <algorithm>

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/object.hpp>

#include "domain/auth_user.hpp"
#include "utils/casdoor/casdoor.hpp"

namespace middleware {

namespace {

domain::AuthUserInfo UserOf(const casdoor::Claims& c) {
  // Values are matched by position, so their order must follow the fields of AuthUserInfo; the two
  // empty braces are Roles and Permissions, filled below.
  domain::AuthUserInfo u{c.Owner, c.Name, c.DisplayName, c.Id, c.IsAdmin, c.IsForbidden, c.IsDeleted,
                         {},      {},     c.Groups};
  for (const auto& r : c.Roles)
    u.Roles.push_back({r.Owner, r.Name, r.DisplayName, r.Description, r.IsEnabled});
  for (const auto& p : c.Permissions)
    u.Permissions.push_back(
        {p.Owner, p.Name, p.DisplayName, p.Description, p.Actions, p.Effect, p.IsEnabled});
  return u;
}

bool IsWebSocketRoute(http::Context& c) {
  return c.Path().starts_with(kWebSocketRoutes) && boost::beast::websocket::is_upgrade(c.Raw());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The returned view points into the header of req, so it must not outlive it. An offer of "chat,
// bearer.abc" yields "bearer.abc".
std::optional<std::string_view> WebSocketBearerProtocol(const http::Request& req) {
  // The header may come more than once, each a comma-separated list.
  auto [first, last] = req.equal_range(boost::beast::http::field::sec_websocket_protocol);
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      // Without a comma the count is npos, so substr takes the whole rest.
      std::string_view item = Trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item.starts_with(kBearerProtocol)) return item;
    }
  }
  return std::nullopt;
}

::Status Reject(http::Context& c, unsigned status, std::string_view msg) {
  boost::json::object o;
  o["code"] = status;
  o["msg"] = msg;
  c.Status(status);
  return c.JSON(o);
}

std::optional<domain::AuthUserInfo> CurrentUser(const http::Context& c) {
  const std::any* local = c.Local(std::string(kUserLocal));
  if (local == nullptr) return std::nullopt;
  // The pointer form of any_cast gives null on another type, so this type must match exactly what
  // admit stores.
  const auto* claims = std::any_cast<std::shared_ptr<const casdoor::Claims>>(local);
  if (claims == nullptr || !*claims) return std::nullopt;
  return UserOf(**claims);
}

http::Handler AuthMiddleware(std::vector<std::string> roles) {
  // The verified claims are shared with the token cache; the user record is made only when asked for.
  auto admit = [roles = std::move(roles)](http::Context& c,
                                          std::shared_ptr<const casdoor::Claims> claims) -> ::Status {
    if (!roles.empty()) {
      for (const auto& role : claims->Roles) {
        if (std::find(roles.begin(), roles.end(), role.Name) == roles.end())
          return Reject(c, 403, "Forbidden: insufficient role");
      }
    }
    c.SetLocal(std::string(kUserLocal), std::move(claims));
    return c.Next();
  };
  return [admit = std::move(admit)](http::Context& c) -> ::Status {
    std::string_view header = c.Get("Authorization");
    // A non-empty Authorization header wins; the subprotocols are then not looked at.
    if (header.empty()) {
      auto protocol = IsWebSocketRoute(c) ? WebSocketBearerProtocol(c.Raw()) : std::nullopt;
      if (!protocol) return Reject(c, 401, "Missing Authorization header");
      // The protocol comes back whole, so its prefix is cut off first: "bearer.abc" is parsed as
      // "abc".
      auto claims = casdoor::ParseJwtToken(protocol->substr(kBearerProtocol.size()));
      if (!claims) return Reject(c, 401, "Invalid or expired token");
      return admit(c, std::move(*claims));
    }
    constexpr std::string_view kBearer = "Bearer ";
    // HTTP drops trailing blanks of a header value: "Bearer " followed by nothing arrives as "Bearer".
    if (header == kBearer.substr(0, kBearer.size() - 1)) return Reject(c, 401, "Invalid or expired token");
    if (!header.starts_with(kBearer)) return Reject(c, 401, "Invalid token format");
    auto claims = casdoor::ParseJwtToken(header.substr(kBearer.size()));
    if (!claims) return Reject(c, 401, "Invalid or expired token");
    return admit(c, std::move(*claims));
  };
}

}  // namespace middleware
