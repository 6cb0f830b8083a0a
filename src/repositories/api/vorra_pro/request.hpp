#pragma once
// Token-carrying requests to the Vorra platform and the settings every query shares.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "domain/error.hpp"
#include "utils/httpClient/http_client.hpp"

namespace vorra_pro {

inline constexpr std::string_view kLang = "ZH_CN";
inline constexpr unsigned REQ_PAGE_SIZE = 1000;

// Bound of one platform call, body included. Tests shorten it.
inline std::chrono::milliseconds platformTimeout = std::chrono::seconds(180);

// The one clock seam of the platform queries (MQTT pacing, event/alarm retries). Tests record instead.
inline std::function<void(std::chrono::milliseconds)> sleepFor = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

// "https://" + VORRA_ENERGY + path.
std::string EnergyUrl(std::string_view path);

Result<httpClient::Response> VorraHttpGet(const std::string& url, const httpClient::Values& params);
Result<httpClient::Response> VorraHttpPost(const std::string& url, const httpClient::Body& body);
// Only for the login itself: no token, no token check first, and its answer never triggers a re-login.
Result<httpClient::Response> VorraHttpPostWithoutToken(const std::string& url, const httpClient::Body& body);

// Logs in first when no session token is held (a failed login is left to the request to show).
void EnsureLogin();

}  // namespace vorra_pro
