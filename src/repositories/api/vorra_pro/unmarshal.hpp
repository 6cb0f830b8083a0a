#pragma once
// Typed decoding of platform answers into the four envelopes. The success rule (code 200) is left to each
// query; these only handle a code 401 that survived the transport's repeat: log in once more, repeat once,
// and decode the second body over the first (keys it lacks keep the first body's values).
#include <functional>
#include <string>

#include "domain/vorra_response.hpp"
#include "repositories/api/vorra_pro/login.hpp"
#include "repositories/api/vorra_pro/request.hpp"

namespace vorra_pro {

template <class Envelope>
Result<Envelope> UnmarshalWithRelogin(const std::function<Result<httpClient::Response>()>& issue) {
  auto response = issue();
  if (!response) return std::unexpected(response.error());
  Envelope envelope{};
  if (auto st = jsonfields::DecodeInto(response->Body, envelope); !st) return std::unexpected(st.error());
  if (envelope.code != 401) return envelope;
  (void)Login();
  response = issue();
  if (!response) return std::unexpected(response.error());
  if (auto st = jsonfields::DecodeInto(response->Body, envelope); !st) return std::unexpected(st.error());
  return envelope;
}

template <class T>
Result<domain::VorraResponse<T>> VorraHttpGetUnmarshal(const std::string& url,
                                                       const httpClient::Values& params) {
  return UnmarshalWithRelogin<domain::VorraResponse<T>>([&] { return VorraHttpGet(url, params); });
}

template <class T>
Result<domain::VorraResponse<T>> VorraHttpPostUnmarshal(const std::string& url,
                                                        const httpClient::Body& body) {
  return UnmarshalWithRelogin<domain::VorraResponse<T>>([&] { return VorraHttpPost(url, body); });
}

template <class T>
Result<domain::VorraPageResponse<T>> VorraHttpGetUnmarshalPage(const std::string& url,
                                                               const httpClient::Values& params) {
  return UnmarshalWithRelogin<domain::VorraPageResponse<T>>([&] { return VorraHttpGet(url, params); });
}

template <class T>
Result<domain::VorraResponseA<T>> VorraHttpGetUnmarshalA(const std::string& url,
                                                         const httpClient::Values& params) {
  return UnmarshalWithRelogin<domain::VorraResponseA<T>>([&] { return VorraHttpGet(url, params); });
}

template <class T>
Result<domain::VorraResponseB<T>> VorraHttpGetUnmarshalB(const std::string& url,
                                                         const httpClient::Values& params) {
  return UnmarshalWithRelogin<domain::VorraResponseB<T>>([&] { return VorraHttpGet(url, params); });
}

// "[op] 查询失败 code: %d, message: %s"
inline Error QueryFailed(std::string_view op, int64_t code, std::string_view message) {
  return Error("[" + std::string(op) + "] 查询失败 code: " + std::to_string(code) +
               ", message: " + std::string(message));
}

// "[op] <inner text>", keeping the inner error as the cause.
inline Error Wrapped(std::string_view op, const Error& inner) {
  return Error::WrapText("[" + std::string(op) + "] " + inner.message, inner);
}

// Common tail of the list queries: wrap request errors, test the code, default to an empty list.
template <class T, class Envelope>
Result<std::vector<T>> ListOf(std::string_view op, Result<Envelope> res) {
  if (!res) return std::unexpected(Wrapped(op, res.error()));
  if (res->code != domain::kVorraCodeOk) return std::unexpected(QueryFailed(op, res->code, res->message));
  return res->result.value_or(std::vector<T>{});
}

}  // namespace vorra_pro
