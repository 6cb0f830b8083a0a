#pragma once
// A login session: the OAuth token pair kept in Redis under a random session identifier.
#include <chrono>
#include <cstdint>
#include <string>

namespace domain {

inline constexpr std::chrono::seconds SessionTTL{604800};  // 7 days

// The session as read back from the store.
struct SessionInfo {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t AccessExp = 0;  // Unix seconds; 0 when not stored
};

// The outcome of a login.
struct AuthInfo {
  std::string SessionId;
  std::string AccessToken;
  std::string RefreshToken;
};

}  // namespace domain
