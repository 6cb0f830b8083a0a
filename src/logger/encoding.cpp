/*
 * Turns one log entry into text ending in a newline: a single-line JSON object, or a tab-separated
 * console line with the stack trace below it. Both encoders walk the fields in the order given and
 * hand each value to AppendValue, whose flag changes how durations are written and nothing else.
 * The Append helpers extend the caller's string, and no state is kept between calls.
 */
#include "logger/encoding.hpp"
#include "utils/timeutil/timeutil.hpp"

#include <cmath>
#include <ctime>

namespace logger {

namespace {

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Bytes are taken as unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative, pass
  // the c < 0x20 test and be escaped as control characters instead of copied unchanged.
  for (unsigned char c : s) {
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
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Shortest text that reads back as the same double, like the encoders of other logging stacks.
std::string FloatText(double v) {
  // JSON has no number for NaN or the infinities, so they become strings; the quotes are part of
  // the returned text, which callers append without quoting it again.
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  return fmt::format("{}", v);
}

void AppendValue(std::string& out, const Field& f, bool production) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Field::Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += FloatText(v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // 1500 ms becomes the number 1.5 in production and the string "1.5s" on the console.
          if (production) {
            out += FloatText(std::chrono::duration<double>(v).count());
          } else {
            AppendJsonString(out, FormatDuration(v));
          }
        } else {
          // Only int64_t and uint64_t get here; a type added to the variant would land here too
          // unless it has its own branch.
          out += std::to_string(v);
        }
      },
      f.value);
}

std::string_view UpperLevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::DPanic:
      return "DPANIC";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  return "INFO";
}

// Up to `digits` fractional digits without trailing zeros.
std::string Fraction(int64_t whole, int64_t frac, int digits) {
  std::string s = std::to_string(whole);
  if (frac == 0) return s;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros that to_string drops: whole 1, frac 50, digits 3 gives "050", then
  // "05", so "1.05". frac must be below 10^digits, or the unsigned subtraction wraps.
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before the negation keeps the smallest int64_t from overflowing, as its magnitude
  // does not fit the type; -5 becomes 4, then 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000)
    return sign + Fraction(static_cast<int64_t>(u / 1000), static_cast<int64_t>(u % 1000), 3) + "µs";
  if (u < 1000000000)
    return sign + Fraction(static_cast<int64_t>(u / 1000000), static_cast<int64_t>(u % 1000000), 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tested on the total seconds, so a full hour still shows its zero minutes: 3600 s gives
  // "1h0m0s", 7325.5 s gives "2h2m5.5s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += Fraction(static_cast<int64_t>(secs % 60), static_cast<int64_t>(frac), 9) + "s";
  return out;
}

std::string EncodeJson(const EntryView& e) {
  std::string out;
  out.reserve(128 + e.message.size());
  out += "{\"level\":";
  AppendJsonString(out, LevelName(e.level));
  double ts = std::chrono::duration<double>(e.time.time_since_epoch()).count();
  out += ",\"ts\":" + FloatText(ts);
  out += ",\"caller\":";
  AppendJsonString(out, e.caller);
  out += ",\"msg\":";
  AppendJsonString(out, e.message);
  for (const Field& f : e.fields) {
    out += ',';
    AppendJsonString(out, f.key);
    out += ':';
    AppendValue(out, f, true);
  }
  if (!e.stack.empty()) {
    out += ",\"stacktrace\":";
    AppendJsonString(out, e.stack);
  }
  out += "}\n";
  return out;
}

std::string EncodeConsole(const EntryView& e) {
  // The development form stamps entries in local time with the zone's offset (ISO 8601).
  std::string out =
      fmt::format("{}\t{}\t{}\t{}", timeutil::Format("%Y-%m-%dT%H:%M:%E3S%z", e.time, timeutil::Local()),
                  UpperLevelName(e.level), e.caller, e.message);
  if (!e.fields.empty()) {
    out += "\t{";
    bool first = true;
    for (const Field& f : e.fields) {
      if (!first) out += ", ";
      first = false;
      AppendJsonString(out, f.key);
      out += ": ";
      AppendValue(out, f, false);
    }
    out += '}';
  }
  out += '\n';
  // The stack goes out raw on its own lines; the JSON form escapes its newlines to keep the entry
  // on one line.
  if (!e.stack.empty()) out += e.stack + '\n';
  return out;
}

}  // namespace logger
