#pragma once
#include "http/context.hpp"

namespace controllers {

// POST /api/auth/login, GET /api/auth/session, POST /api/auth/refresh (public) and POST /api/auth/logout.
::Status Login(http::Context& c);
::Status GetSession(http::Context& c);
::Status RefreshToken(http::Context& c);
::Status Logout(http::Context& c);
// GET /api/auth/config (public): what a browser needs to send its user to the identity service's sign-in
// page: the authorize endpoint, client id, organisation and application. Never the client secret.
::Status GetSigninConfig(http::Context& c);

// The session cookie (path: SESSION_COOKIE_PATH, default "/vorra-toolbox/"): name, path and the Set-Cookie
// text for a value that expires at `expires`.
inline constexpr std::string_view sessionCookieName = "sid";
std::string SessionCookie(std::string_view value, std::chrono::system_clock::time_point expires);

}  // namespace controllers
