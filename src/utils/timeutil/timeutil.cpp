/*
 * Converts between instants and texts, in UTC or in a given cctz zone. Layout-driven formatting
 * and parsing go to cctz, after the year has been padded for output. The fixed forms are written
 * with fmt and read by position: Digits picks out the numbers, Ymd builds a date, and ok() then
 * decides whether the calendar has it. Splitting an instant rounds down rather than toward zero,
 * so times before 1970 keep the right day and a non-negative remainder.
 */
#include "utils/timeutil/timeutil.hpp"

#include <array>
#include <charconv>

#include <cctz/civil_time.h>
#include <fmt/format.h>

namespace timeutil {
namespace {

// Exactly n ASCII digits at pos.
bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  // Callers may pass a position past the end of a short text; this makes that a plain failure.
  // `out` is written only when all n characters are digits.
  if (pos + n > text.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  std::from_chars(text.data() + pos, text.data() + pos + n, out);
  return true;
}

// Does no checking: month 13 or 30 February gives a value whose ok() is false, so parsers must ask
// before converting it to sys_days.
std::chrono::year_month_day Ymd(int y, int m, int d) {
  return {std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
          std::chrono::day{static_cast<unsigned>(d)}};
}

// The layout with every %Y replaced by the year written in at least four digits (a sign before a
// negative one); "%%" stays as it is for cctz.
// (Whole seconds: a nanosecond clock reading cannot hold the years far from now.)
std::string WithPaddedYear(std::string_view layout, const cctz::time_zone& tz, sys_seconds t) {
  if (layout.find("%Y") == std::string_view::npos) return std::string(layout);
  // The year is taken in `tz`, since around New Year it can differ from the UTC year.
  const auto year = cctz::convert(t, tz).year();
  // The sign is written apart because a width of four would count it: year -5 gives "-0005", year
  // 1 gives "0001".
  const std::string text = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  std::string out;
  out.reserve(layout.size() + 4);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '%' && i + 1 < layout.size()) {
      if (layout[i + 1] == 'Y') {
        out += text;
      } else {
        // Copying "%" together with its follower keeps "%%Y" intact: the pair "%%" is consumed
        // whole, so the "Y" after it stays a literal letter. A lone "%" at the end falls through
        // to the plain copy.
        out += layout.substr(i, 2);
      }
      ++i;
      continue;
    }
    out += layout[i];
  }
  return out;
}

}  // namespace

const cctz::time_zone& Utc() {
  static const cctz::time_zone utc = cctz::utc_time_zone();
  return utc;
}

cctz::time_zone Local() {
  return cctz::local_time_zone();
}

Result<cctz::time_zone> LoadZone(const std::string& name) {
  cctz::time_zone tz;
  if (!cctz::load_time_zone(name, &tz)) return Fail(fmt::format("unknown time zone \"{}\"", name));
  return tz;
}

std::string Format(std::string_view layout, sys_seconds t, const cctz::time_zone& tz) {
  return cctz::format(WithPaddedYear(layout, tz, t), t, tz);
}

std::string Format(std::string_view layout, std::chrono::system_clock::time_point t,
                   const cctz::time_zone& tz) {
  // floor, not a cast: half a second before New Year 1970 must give 1969 in UTC, where rounding
  // toward zero would give 1970. The untouched `t` goes to cctz so that fractions can still be
  // printed.
  return cctz::format(WithPaddedYear(layout, tz, std::chrono::floor<std::chrono::seconds>(t)), t, tz);
}

Result<sys_seconds> Parse(std::string_view layout, std::string_view text, const cctz::time_zone& tz) {
  sys_seconds t;
  if (!cctz::parse(std::string(layout), std::string(text), tz, &t))
    return Fail(fmt::format("parsing time \"{}\" as \"{}\": cannot parse", text, layout));
  return t;
}

std::string FormatDay(sys_seconds t) {
  auto ymd = std::chrono::year_month_day{UtcDay(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string FormatDateTime(sys_seconds t) {
  using namespace std::chrono;
  const sys_days day = UtcDay(t);
  const year_month_day ymd{day};
  // UtcDay rounds down, so the difference lies within 0 to 86399 seconds even before 1970: -1
  // gives 1969-12-31 23:59:59.
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Result<std::chrono::sys_days> ParseDay(std::string_view text) {
  int y = 0, m = 0, d = 0;
  // The length test comes first and guards the indexing after it.
  if (!(text.size() == 10 && Digits(text, 0, 4, y) && text[4] == '-' && Digits(text, 5, 2, m) &&
        text[7] == '-' && Digits(text, 8, 2, d)))
    return Fail(fmt::format("day \"{}\" is not written YYYY-MM-DD", text));
  const auto ymd = Ymd(y, m, d);
  // Digits alone let "2023-02-29" through; the calendar check refuses it.
  if (!ymd.ok()) return Fail(fmt::format("day \"{}\" is not a calendar day", text));
  return std::chrono::sys_days{ymd};
}

Result<sys_seconds> ParseDateTime(std::string_view text) {
  using namespace std::chrono;
  constexpr std::string_view kGoLayout = "2006-01-02 15:04:05";
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const bool ok = text.size() == kGoLayout.size() && Digits(text, 0, 4, y) && text[4] == '-' &&
                  Digits(text, 5, 2, mo) && text[7] == '-' && Digits(text, 8, 2, d) && text[10] == ' ' &&
                  Digits(text, 11, 2, h) && text[13] == ':' && Digits(text, 14, 2, mi) && text[16] == ':' &&
                  Digits(text, 17, 2, s);
  // Built before `ok` is tested, which is harmless: fields that were not read are still 0, and
  // nothing uses the date unless both checks pass.
  const auto ymd = Ymd(y, mo, d);
  if (!ok || !ymd.ok() || h > 23 || mi > 59 || s > 59)
    return Fail(fmt::format("parsing time \"{}\" as \"{}\": cannot parse", text, kGoLayout));
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

std::chrono::year_month_day CivilDay(sys_seconds t, const cctz::time_zone& tz) {
  // convert gives the civil second in `tz`, and civil_day drops its time part: 20:00 UTC on 1 May
  // in a zone at +08:00 is 2 May.
  const cctz::civil_day day(cctz::convert(t, tz));
  return Ymd(static_cast<int>(day.year()), day.month(), day.day());
}

sys_seconds StartOfDay(std::chrono::year_month_day day, const cctz::time_zone& tz) {
  const cctz::civil_second midnight(static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                                    static_cast<unsigned>(day.day()), 0, 0, 0);
  // A gap at midnight (summer time starting at 00:00) puts the day's first instant at the gap's end.
  const auto lookup = tz.lookup(midnight);
  // For an ordinary midnight `pre` is the one matching instant. When clocks go back and 00:00
  // occurs twice, `pre` is the earlier of the two.
  return lookup.kind == cctz::time_zone::civil_lookup::SKIPPED ? lookup.trans : lookup.pre;
}

std::string FormatRFC3339(sys_micros t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = FormatDateTime(secs);
  // Index 10 is the space between day and time, which holds for years written in four characters.
  out[10] = 'T';
  if (auto frac = (t - secs).count(); frac != 0) {
    // Padding to six digits keeps leading zeros: 5000 microseconds become "005000" and then "005".
    // Since the fraction is not zero, trimming stops before the text is empty.
    std::string digits = fmt::format("{:06d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

Result<sys_micros> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(fmt::format("bad time \"{}\"", s)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // More than 19 characters are required, so the separators and the character at index 19, where
  // the fraction or zone starts, can be read without further checks.
  if (!(Digits(s, 0, 4, y) && s.size() > 19 && s[4] == '-' && Digits(s, 5, 2, mo) && s[7] == '-' &&
        Digits(s, 8, 2, d) && (s[10] == 'T' || s[10] == 't') && Digits(s, 11, 2, h) && s[13] == ':' &&
        Digits(s, 14, 2, mi) && s[16] == ':' && Digits(s, 17, 2, sec)))
    return bad();
  const auto ymd = Ymd(y, mo, d);
  // Second 60 is let through for leap seconds; the sum below carries it, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  sys_micros t = time_point_cast<microseconds>(sys_days{ymd}) + hours{h} + minutes{mi} + seconds{sec};
  std::size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    // The scale is the worth of the next digit in microseconds: ".12" adds 100000 and 20000. After
    // six digits it has reached 0, so further digits are consumed but add nothing.
    int64_t micros = 0, scale = 100000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10)
      micros += (s[pos] - '0') * scale;
    t += microseconds{micros};
  }
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return t;
  int oh = 0, om = 0;
  // The offset must be the last six characters, so trailing text is refused.
  if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && Digits(s, pos + 1, 2, oh) &&
      s[pos + 3] == ':' && Digits(s, pos + 4, 2, om)) {
    // The written time is ahead of UTC by a positive offset, so that is subtracted: 12:00+08:00 is
    // 04:00 UTC.
    const auto offset = hours{oh} + minutes{om};
    return s[pos] == '+' ? t - offset : t + offset;
  }
  return bad();
}

std::string FormatHttpDate(sys_seconds t) {
  // Fixed English names, because the HTTP format must not follow the process's locale.
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_days day = UtcDay(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  // ISO numbering runs from Monday 1 to Sunday 7, so the index stays within 0 to 6.
  const unsigned wd = weekday{day}.iso_encoding() - 1;  // Monday first
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace timeutil
