/*
 * Appends JSON tokens to the end of a caller's string and leaves what is already there alone. Text
 * is copied in runs: bytes that can stand as they are only move the scan forward, and a run is
 * flushed when an escape interrupts it or the input ends. Floats that JSON cannot express are
 * refused before anything is appended.
 */
#include "function/SnapFile/json_text.hpp"

#include <cmath>
#include <cstdint>

#include "domain/utf8.hpp"

namespace SnapFile::jsontext {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// True for bytes from 0x80 up as well, although valid UTF-8 is mostly kept: it only makes
// AppendString examine the sequence.
bool needsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // Start of the run not yet copied; input before it is already in `out`.
  std::size_t plainFrom = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8::SequenceLength(s, i);
      // U+2028 and U+2029 end lines in JavaScript, so they are escaped like the HTML characters.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.substr(plainFrom, i - plainFrom));
        // The low bit of the last byte picks the code: A8 gives 2028, A9 gives 2029.
        appendUnicodeEscape(out, 0x2028U | (static_cast<unsigned char>(s[i + 2]) & 1U));
        i += 3;
        plainFrom = i;
      } else if (len == 0) {
        out.append(s.substr(plainFrom, i - plainFrom));
        out += "\\ufffd";
        // Skips one byte only, so a valid character right after a bad byte survives.
        i += 1;
        plainFrom = i;
      } else {
        // `plainFrom` stays put, so the sequence is copied with its run.
        i += len;
      }
      continue;
    }
    out.append(s.substr(plainFrom, i - plainFrom));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendUnicodeEscape(out, c);
        break;
    }
    ++i;
    plainFrom = i;
  }
  out.append(s.substr(plainFrom));
  out += '"';
}

Status AppendFloat32(std::string& out, float v) {
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const float mag = std::fabs(v);
  // Plain decimals for ordinary magnitudes, exponent form for the very small and very large.
  const bool useExp = mag != 0 && (mag < 1e-6F || mag >= 1e21F);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 useExp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  if (useExp) {
    // "1e-07" is written "1e-7".
    const std::size_t n = out.size();
    // Exponents such as "1e-10" and "1e+21" fail this test and stay whole.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return {};
}

}  // namespace SnapFile::jsontext
