/*
 * Checks the key, IV and handshake answer given as text and turns them into the raw bytes the
 * cipher works with. The first bad value ends the parse with an error, so a returned Settings has
 * the exact sizes the protocol needs.
 */
#include "utils/xlog/settings.hpp"

#include <optional>

#include "utils/xlog/crypto.hpp"
#include "utils/xlog/package.hpp"

namespace xlog {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly two digits per byte, in either case, with no prefix or spaces: "1f" gives 1 << 4 |
// 15 = 31.
std::optional<std::string> DecodeHex(std::string_view hex, size_t bytes) {
  if (hex.size() != bytes * 2) return std::nullopt;
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

Result<Settings> ParseSettings(std::string_view keyHex, std::string_view ivHex, std::string_view answer) {
  Settings s;
  if (keyHex.empty()) return Fail("XLOG_AES_KEY is not set");
  auto key = DecodeHex(keyHex, kAesKeySize);
  if (!key) return Fail("XLOG_AES_KEY must be 64 hexadecimal digits (32 bytes)");
  if (ivHex.empty()) return Fail("XLOG_AES_IV is not set");
  auto iv = DecodeHex(ivHex, kAesBlockSize);
  if (!iv) return Fail("XLOG_AES_IV must be 32 hexadecimal digits (16 bytes)");
  // The default is filled in before the checks, so it must pass them too.
  if (answer.empty()) answer = kDefaultHandshakeAnswer;
  bool printable = true;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
  for (char c : answer) printable = printable && c >= 0x20 && c < 0x7F;
  if (answer.size() != kHandshakeAnswerSize || !printable)
    return Fail("XLOG_HANDSHAKE_ANSWER must be 16 printable ASCII characters");
  s.key = std::move(*key);
  s.iv = std::move(*iv);
  s.answer = std::string(answer);
  return s;
}

}  // namespace xlog
