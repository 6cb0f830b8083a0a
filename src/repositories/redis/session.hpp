#pragma once
// The session store: a hash at "vorratoolbox:session:<id>" with the token pair and the access token's
// expiry, expiring 7 days after the last store.
#include <string_view>

#include "domain/error.hpp"
#include "domain/session.hpp"
#include "utils/casdoor/casdoor.hpp"

namespace redis {

inline constexpr std::string_view kSessionPrefix = "vorratoolbox:session:";

Status StoreSession(std::string_view sessionId, const casdoor::OAuthToken& token);
Result<domain::SessionInfo> GetSession(std::string_view sessionId);
Status DeleteSession(std::string_view sessionId);

}  // namespace redis
