#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/auth_user.hpp"
#include "http/context.hpp"

namespace middleware {

// The access check of the /api group: a Bearer token in "Authorization". Rejections are JSON objects
// {"code": <status>, "msg": "..."}, not the response envelope.
http::Handler AuthMiddleware(std::vector<std::string> roles);

// Browsers cannot set "Authorization" on a WebSocket upgrade, so on the WebSocket routes (an upgrade
// request under "/api/ws/") the access token may instead come as the subprotocol "bearer.<token>" of
// "Sec-WebSocket-Protocol". Never from the URL, which would put it in logs.
inline constexpr std::string_view kWebSocketRoutes = "/api/ws/";
inline constexpr std::string_view kBearerProtocol = "bearer.";
// The offered subprotocol that carries the token, whole ("bearer.<token>"); none when not offered.
std::optional<std::string_view> WebSocketBearerProtocol(const http::Request& req);

// The user the access check admitted (the request's local "user" holds its verified claims); none on a
// route outside the check.
inline constexpr std::string_view kUserLocal = "user";
std::optional<domain::AuthUserInfo> CurrentUser(const http::Context& c);

// Writes a rejection of the access check.
::Status Reject(http::Context& c, unsigned status, std::string_view msg);

}  // namespace middleware
