#include "middleware/auth.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "domain/auth_user.hpp"
#include "utils/casdoor/casdoor.hpp"

namespace middleware {

namespace {

domain::AuthUserInfo UserOf(const casdoor::Claims& c) {
  domain::AuthUserInfo u{c.Owner, c.Name, c.DisplayName, c.Id, c.IsAdmin, c.IsForbidden, c.IsDeleted,
                         {},      {},     c.Groups};
  for (const auto& r : c.Roles)
    u.Roles.push_back({r.Owner, r.Name, r.DisplayName, r.Description, r.IsEnabled});
  for (const auto& p : c.Permissions)
    u.Permissions.push_back(
        {p.Owner, p.Name, p.DisplayName, p.Description, p.Actions, p.Effect, p.IsEnabled});
  return u;
}

}  // namespace

::Status Reject(http::Context& c, unsigned status, std::string_view msg) {
  boost::json::object o;
  o["code"] = status;
  o["msg"] = msg;
  c.Status(status);
  return c.JSON(o);
}

http::Handler AuthMiddleware(std::vector<std::string> roles) {
  return [roles = std::move(roles)](http::Context& c) -> ::Status {
    std::string_view header = c.Get("Authorization");
    if (header.empty()) return Reject(c, 401, "Missing Authorization header");
    constexpr std::string_view kBearer = "Bearer ";
    // HTTP drops trailing blanks of a header value: "Bearer " followed by nothing arrives as "Bearer".
    if (header == kBearer.substr(0, kBearer.size() - 1)) return Reject(c, 401, "Invalid or expired token");
    if (!header.starts_with(kBearer)) return Reject(c, 401, "Invalid token format");
    auto claims = casdoor::ParseJwtToken(header.substr(kBearer.size()));
    if (!claims) return Reject(c, 401, "Invalid or expired token");
    domain::AuthUserInfo user = UserOf(*claims);
    if (!roles.empty()) {
      for (const auto& role : user.Roles) {
        if (std::find(roles.begin(), roles.end(), role.Name) == roles.end())
          return Reject(c, 403, "Forbidden: insufficient role");
      }
    }
    c.SetLocal("user", std::move(user));
    return c.Next();
  };
}

}  // namespace middleware
