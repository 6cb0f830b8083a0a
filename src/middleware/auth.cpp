#include "middleware/auth.hpp"

#include <boost/json/object.hpp>

namespace middleware {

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
    if (!header.starts_with(kBearer)) return Reject(c, 401, "Invalid token format");
    // Token verification arrives with the identity-service client; until then no token is accepted.
    return Reject(c, 401, "Invalid or expired token");
  };
}

}  // namespace middleware
