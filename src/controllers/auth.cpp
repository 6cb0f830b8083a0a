/*
 * Answers the sign-in routes: login, reading and refreshing the token of a session, the browser's
 * sign-in settings, and logout. Login trades the code and state for a session, puts its id in a
 * cookie and returns the access token in the body. The other session handlers find the session by
 * that cookie alone, and Logout deletes it and expires the cookie.
 */
#include "controllers/auth.hpp"

#include <boost/json.hpp>

#include "config/config.hpp"
#include "controllers/response.hpp"
#include "domain/session.hpp"
#include "logger/logger.hpp"
#include "repositories/session_facade.hpp"
#include "services/auth.hpp"
#include "utils/casdoor/casdoor.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace controllers {

namespace {

constexpr std::string_view kCookiePath = "/vorra-toolbox/";

// SESSION_COOKIE_PATH when it is a plain path ("/" and then no separator, blank or control character),
// else the forwarder's prefix the browser front end lives under.
std::string CookiePath() {
  std::string path = config::Get("SESSION_COOKIE_PATH");
  bool plain = path.starts_with('/');
  // One bad character turns `plain` false for good. A ';' would end the path attribute early and
  // let the rest be read as further attributes.
  for (unsigned char ch : path) plain = plain && ch > 0x20 && ch < 0x7f && ch != ';' && ch != ',';
  return plain ? path : std::string(kCookiePath);
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  return timeutil::FormatHttpDate(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// Login and Logout both build their cookie here, since a browser replaces a cookie only when name
// and path match; with another path, logout would leave the old one in place.
std::string SessionCookie(std::string_view value, std::chrono::system_clock::time_point expires) {
  return std::string(sessionCookieName) + "=" + std::string(value) + "; expires=" + HttpDate(expires) +
         "; path=" + CookiePath() + "; HttpOnly; SameSite=Lax";
}

::Status Login(http::Context& c) {
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(c.Body(), ec);
  if (ec || !body.is_object()) return Fail(c, "Invalid request body");
  // A missing or null field counts as "" and goes on to the service; nullopt marks a value of
  // another type, which is refused as an invalid body.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = body.as_object().if_contains(key);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  auto code = text("code");
  auto state = text("state");
  if (!code || !state) return Fail(c, "Invalid request body");

  auto info = services::Login(*code, *state);
  if (!info) return Failed(c, info.error(), {.answer = "Login error. (casdoor)", .log = "登录请求错误。"});
  c.Append("Set-Cookie",
           SessionCookie(info->SessionId, std::chrono::system_clock::now() + domain::SessionTTL));
  return Success(c, boost::json::value(info->AccessToken));
}

::Status GetSession(http::Context& c) {
  std::string sid = c.Cookies(sessionCookieName);
  if (sid.empty()) return Forbidden(c, "no session");
  auto token = services::GetSession(sid);
  if (!token)
    return Failed(c, token.error(),
                  {.answer = "Get session error. (casdoor)", .log = "读取会话信息失败。", .status = 403});
  return Success(c, boost::json::value(*token));
}

::Status RefreshToken(http::Context& c) {
  // Sets no new cookie, so the browser's copy keeps the expiry that Login gave it.
  std::string sid = c.Cookies(sessionCookieName);
  if (sid.empty()) return Forbidden(c, "no session");
  auto token = services::RefreshToken(sid);
  if (!token)
    return Failed(c, token.error(),
                  {.answer = "Refresh token error. (casdoor)", .log = "刷新Token失败。", .status = 403});
  return Success(c, boost::json::value(*token));
}

::Status GetSigninConfig(http::Context& c) {
  casdoor::ClientConfig cfg = casdoor::Config();
  // Trailing slashes are cut so that the path appended below does not start with a double slash.
  std::string endpoint = cfg.Endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  boost::json::object data;
  data["authorizeEndpoint"] = endpoint + "/login/oauth/authorize";
  data["clientId"] = cfg.ClientId;
  data["organization"] = cfg.OrganizationName;
  data["application"] = cfg.ApplicationName;
  return Success(c, data);
}

::Status Logout(http::Context& c) {
  std::string sid = c.Cookies(sessionCookieName);
  if (!sid.empty()) {
    // A failed delete returns before the cookie is expired, so the browser still holds the id and
    // can try again. Without a cookie there is nothing to delete, and the answer is still 204.
    if (auto s = repositories::DeleteSession(sid); !s)
      return Failed(c, s.error(), {.answer = "Logout error. (casdoor)", .log = "登出请求失败。"});
  }
  c.Append("Set-Cookie", SessionCookie("", std::chrono::system_clock::now() - std::chrono::hours(1)));
  c.Status(204);
  return {};
}

}  // namespace controllers
