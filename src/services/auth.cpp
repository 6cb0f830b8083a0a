/*
 * Trades a login code for a token pair, stores the pair under a new random session identifier, and
 * later answers that identifier with an access token. The session store holds the state between
 * calls, and each later call reads it afresh. A read goes to the identity service only when the
 * access token has expired and the refresh token has not.
 */
#include "services/auth.hpp"

#include <chrono>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logger/logger.hpp"
#include "repositories/session_facade.hpp"
#include "utils/casdoor/casdoor.hpp"

namespace services {

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewSessionId() {
  // A generator must not be shared between threads without a lock, so each thread keeps its own.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

bool IsExpired(std::string_view token, int64_t storedExp, int64_t now) {
  // The session's own tokens are judged by their expiry alone: a failed signature check must not make an
  // expired token look fresh (that would hand it out instead of refreshing it).
  std::optional<int64_t> exp = casdoor::UnverifiedExpiry(token);
  // The stored expiry serves only for a token that carries none of its own. With neither known the
  // token counts as not expired; with an expiry of 1000 it is expired from 1000 on, not at 999.
  if (!exp && storedExp > 0) exp = storedExp;
  return exp && now >= *exp;
}

Result<domain::AuthInfo> Login(std::string_view code, std::string_view state) {
  auto token = casdoor::Signin(code, state);
  if (!token) return std::unexpected(token.error());
  domain::AuthInfo info{NewSessionId(), token->AccessToken, token->RefreshToken};
  // The identifier is returned only after the store succeeded, so a client is not given one that
  // leads to no session.
  if (auto s = repositories::StoreSession(info.SessionId, *token); !s) {
    logger::Log().Error("store session err", {logger::Err(s.error())});
    return std::unexpected(Error::Wrap("store session err", s.error()));
  }
  return info;
}

Result<std::string> GetSession(std::string_view sessionId) {
  auto session = repositories::GetSession(sessionId);
  if (!session) return Fail("session not found");
  const int64_t now = NowSeconds();
  if (!IsExpired(session->AccessToken, session->AccessExp, now)) return session->AccessToken;
  // No expiry is passed for the refresh token, so one without a readable expiry is tried and the
  // identity service decides. The empty string is a success, which callers must tell apart from an
  // error.
  if (IsExpired(session->RefreshToken, 0, now)) return std::string();
  return RefreshToken(sessionId);
}

Result<std::string> RefreshToken(std::string_view sessionId) {
  auto session = repositories::GetSession(sessionId);
  if (!session) return Fail("session not found");
  if (session->RefreshToken.empty()) return Fail("no refresh token");
  auto token = casdoor::RefreshToken(session->RefreshToken);
  if (!token) return std::unexpected(token.error());
  // The new pair is stored before its token is handed out; if storing fails, the caller gets the
  // error and not the token.
  if (auto s = repositories::StoreSession(sessionId, *token); !s)
    return std::unexpected(Error::Wrap("store session err", s.error()));
  return token->AccessToken;
}

}  // namespace services
