/*
 * Keeps a login session as one Redis hash of text fields. Storing turns the token's relative
 * lifetime into an absolute time and then dates the key; reading parses that time back and reports
 * a session without a hash as an error.
 */
#include "repositories/redis/session.hpp"

#include <charconv>

#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"

namespace redis {

namespace {

std::string Key(std::string_view sessionId) {
  return std::string(kSessionPrefix) + std::string(sessionId);
}

}  // namespace

Status StoreSession(std::string_view sessionId, const casdoor::OAuthToken& token) {
  const std::string key = Key(sessionId);
  const auto now = std::chrono::system_clock::now();
  const auto keyExpiry = now + domain::SessionTTL;
  // Both terms are seconds: stored at 1000 with ExpiresIn 3600, the token ends at 4600. This is
  // the token's end, not the key's, which follows SessionTTL.
  const int64_t accessExp =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + token.ExpiresIn;
  auto written = redisx::HSet(key, redisx::FieldValues{{"access_token", token.AccessToken},
                                                       {"refresh_token", token.RefreshToken},
                                                       {"access_exp", std::to_string(accessExp)}});
  if (!written) {
    logger::Log().Error("HSet failed", {logger::String("key", key), logger::Err(written.error())});
    return written;
  }
  auto expired = redisx::ExpireAt(key, keyExpiry);
  if (!expired) return std::unexpected(expired.error());
  return {};
}

Result<domain::SessionInfo> GetSession(std::string_view sessionId) {
  auto fields = redisx::HGetAll(Key(sessionId));
  if (!fields) return std::unexpected(fields.error());
  // HGETALL answers an empty map for an absent key, so a lapsed or deleted session ends here.
  if (fields->empty()) return Fail("no session");
  domain::SessionInfo s;
  s.AccessToken = (*fields)["access_token"];
  s.RefreshToken = (*fields)["refresh_token"];
  if (auto it = fields->find("access_exp"); it != fields->end()) {
    const std::string& v = it->second;
    // The whole text must be a number: "12x" stops at the x and an empty value yields an error
    // code, and both are refused.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s.AccessExp);
    if (ec != std::errc() || end != v.data() + v.size())
      return Fail("strconv.ParseInt: parsing \"" + v + "\": invalid syntax");
  }
  return s;
}

Status DeleteSession(std::string_view sessionId) {
  return redisx::Del({Key(sessionId)});
}

}  // namespace redis
