#pragma once
// Login through the identity service, the session read and the token refresh.
#include <string>
#include <string_view>

#include "domain/error.hpp"
#include "domain/session.hpp"

namespace services {

Result<domain::AuthInfo> Login(std::string_view code, std::string_view state);
// The session's access token: the stored one while it is valid, a refreshed one once it has expired and
// the refresh token is still valid, "" when both have expired.
Result<std::string> GetSession(std::string_view sessionId);
// Refreshes the pair at the identity service and stores it under the same session identifier.
Result<std::string> RefreshToken(std::string_view sessionId);

// Whether a token's expiry (its own "exp" claim, else `storedExp` when non-zero) lies at or before `now`.
bool IsExpired(std::string_view token, int64_t storedExp, int64_t now);

}  // namespace services
