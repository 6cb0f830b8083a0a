#pragma once
// The protocol's shared secrets and the handshake answer, as the settings carry them.
#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace xlog {

// The answer devices expect when XLOG_HANDSHAKE_ANSWER is not set.
inline constexpr std::string_view kDefaultHandshakeAnswer = "xlog-handshake-1";

struct Settings {
  std::string key;     // 32 bytes
  std::string iv;      // 16 bytes: the initial IV of every connection
  std::string answer;  // 16 ASCII characters
};

// XLOG_AES_KEY is 64 hexadecimal digits, XLOG_AES_IV 32, XLOG_HANDSHAKE_ANSWER 16 printable ASCII
// characters. Error texts name the setting, never its value.
Result<Settings> ParseSettings(std::string_view keyHex, std::string_view ivHex, std::string_view answer);

}  // namespace xlog
