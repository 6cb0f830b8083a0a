#pragma once
// The four answer envelopes of the Vorra platform, generic over the result type.
//
// An answer is successful when `code` is 200; `success` is never consulted and the message is only copied
// into error texts. Missing keys leave a field empty; `std::optional` fields are the nullable ones. The
// same envelopes are passed through to our own API clients, so their JSON keys are public.
#include <cstdint>
#include <optional>
#include <string>

#include "domain/json_fields.hpp"

namespace domain {

inline constexpr int64_t kVorraCodeOk = 200;

template <class T>
struct VorraResponse {
  int64_t code = 0;
  std::string message;
  std::optional<T> result;
  std::optional<bool> success;

  static constexpr auto JsonFields() {
    using S = VorraResponse;
    using jsonfields::F;
    return std::tuple{F("code", &S::code), F("message", &S::message), F("result", &S::result),
                      F("success", &S::success)};
  }
  VT_JSON_CONVERSIONS(VorraResponse)
};

template <class T>
struct VorraPageResponse {
  int64_t code = 0;
  std::string message;
  std::optional<T> result;
  std::optional<bool> success;
  uint64_t total = 0;  // matching records on the platform, all pages

  static constexpr auto JsonFields() {
    using S = VorraPageResponse;
    using jsonfields::F;
    return std::tuple{F("code", &S::code), F("message", &S::message), F("result", &S::result),
                      F("success", &S::success), F("total", &S::total)};
  }
  VT_JSON_CONVERSIONS(VorraPageResponse)
};

template <class T>
struct VorraResponseA {
  int64_t code = 0;
  std::string msg;
  std::optional<T> result;

  static constexpr auto JsonFields() {
    using S = VorraResponseA;
    using jsonfields::F;
    return std::tuple{F("code", &S::code), F("msg", &S::msg), F("result", &S::result)};
  }
  VT_JSON_CONVERSIONS(VorraResponseA)
};

template <class T>
struct VorraResponseB {
  int64_t code = 0;
  std::string msg;
  std::optional<T> data;

  static constexpr auto JsonFields() {
    using S = VorraResponseB;
    using jsonfields::F;
    return std::tuple{F("code", &S::code), F("msg", &S::msg), F("data", &S::data)};
  }
  VT_JSON_CONVERSIONS(VorraResponseB)
};

}  // namespace domain
