/*
 * Keeps the session whose token the platform requests carry. Login posts the configured account,
 * decodes the answer and replaces the session as a whole under the mutex, which is not held while
 * the request runs. VorraHttpInit hands reLogin to the HTTP client.
 */
#include "repositories/api/vorra_pro/login.hpp"

#include <mutex>

#include "config/config.hpp"
#include "repositories/api/vorra_pro/request.hpp"
#include "utils/httpClient/http_client.hpp"

namespace vorra_pro {
namespace {

std::mutex loginMutex;
LoginData loginInfo;  // guarded by loginMutex

}  // namespace

LoginData LoginInfo() {
  std::lock_guard lock(loginMutex);
  return loginInfo;
}

void SetLoginInfo(LoginData data) {
  std::lock_guard lock(loginMutex);
  loginInfo = std::move(data);
}

Status Login() {
  LoginPayload payload{.loginName = config::VORRA_USER(),
                       .password = config::VORRA_PASSWORD(),
                       .type = 1,
                       .lang = std::string(kLang)};
  // Sent without a token because VorraHttpPost would call EnsureLogin, which calls Login again
  // while the token is empty.
  auto response = VorraHttpPostWithoutToken("https://" + config::VORRA_OSS() + "/api-user/user/login",
                                            jsonfields::Write(payload));
  if (!response) return std::unexpected(response.error());
  auto decoded = jsonfields::Decode<LoginResponse>(response->Body);
  if (!decoded) return std::unexpected(decoded.error());
  // A refused login stores an empty token, so the next request logs in again before it is sent.
  SetLoginInfo(std::move(decoded->data));
  return {};
}

std::string reLogin() {
  (void)Login();
  return LoginInfo().token;
}

void VorraHttpInit() {
  httpClient::reLogin = reLogin;
}

}  // namespace vorra_pro
