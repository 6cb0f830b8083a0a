/*
 * Builds the platform requests: a token request first tries to make sure a session exists, then
 * puts its token into the Logintoken header and goes out through the HTTP client with the shared
 * timeout. A request without a token leaves out the header and sets SkipInterceptor instead.
 */
#include "repositories/api/vorra_pro/request.hpp"

#include "config/config.hpp"
#include "repositories/api/vorra_pro/login.hpp"

namespace vorra_pro {
namespace {

httpClient::HttpClientOptions Options(const std::string* token) {
  httpClient::HttpClientOptions options;
  options.Timeout = platformTimeout;
  if (token != nullptr) options.Header.emplace_back("Logintoken", *token);
  for (const char* accept : {"application/json", "text/plain", "*/*"})
    options.Header.emplace_back("Accept", accept);
  options.SkipInterceptor = token == nullptr;
  return options;
}

// The token is read after the login attempt, so a failed first login yields an empty token and the
// request still goes out.
std::string CurrentToken() {
  EnsureLogin();
  return LoginInfo().token;
}

}  // namespace

std::string EnergyUrl(std::string_view path) {
  return "https://" + config::VORRA_ENERGY() + std::string(path);
}

void EnsureLogin() {
  if (LoginInfo().token.empty()) (void)Login();
}

Result<httpClient::Response> VorraHttpGet(const std::string& url, const httpClient::Values& params) {
  std::string token = CurrentToken();
  auto options = Options(&token);
  return httpClient::HttpGet(url, params, &options);
}

Result<httpClient::Response> VorraHttpPost(const std::string& url, const httpClient::Body& body) {
  std::string token = CurrentToken();
  auto options = Options(&token);
  return httpClient::HttpPost(url, body, &options);
}

Result<httpClient::Response> VorraHttpPostWithoutToken(const std::string& url, const httpClient::Body& body) {
  auto options = Options(nullptr);
  return httpClient::HttpPost(url, body, &options);
}

}  // namespace vorra_pro
