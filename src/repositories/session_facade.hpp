#pragma once
// Facade entries of the session store; tests may replace them.
#include <functional>
#include <string_view>

#include "repositories/redis/session.hpp"

namespace repositories {

inline std::function<Status(std::string_view, const casdoor::OAuthToken&)> StoreSession = redis::StoreSession;
inline std::function<Result<domain::SessionInfo>(std::string_view)> GetSession = redis::GetSession;
inline std::function<Status(std::string_view)> DeleteSession = redis::DeleteSession;

}  // namespace repositories
