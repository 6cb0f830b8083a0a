/*
 * Turns a cron line into one bit mask per field, then searches the calendar for the next minute
 * whose bits are set. Parsing splits the line into fields and each field into comma elements,
 * which add their bits to the same mask; the first error ends it. The search steps through local
 * days, jumping over months that do not match, and asks the time zone only about candidate
 * minutes, so clock changes are settled by that lookup.
 */
#include "scheduler/cron_spec.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include <cctz/civil_time.h>

namespace scheduler {

namespace {

using std::chrono::system_clock;

struct Bounds {
  int min;
  int max;
  std::string_view what;
  // Null for fields that take numbers only.
  const std::array<std::string_view, 12>* names;  // index + nameBase = value
  int nameBase;
};

constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
// Seven names in an array of twelve: the rest are empty views, which number() skips so that empty
// text is not taken for a weekday.
constexpr std::array<std::string_view, 12> kDays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kMinute{0, 59, "minute", nullptr, 0};
constexpr Bounds kHour{0, 23, "hour", nullptr, 0};
constexpr Bounds kDom{1, 31, "day of month", nullptr, 0};
constexpr Bounds kMonth{1, 12, "month", &kMonths, 1};
// The range goes to 7 so that Sunday may be written either way; ParseCronSpec folds bit 7 into bit
// 0.
constexpr Bounds kDow{0, 7, "day of week", &kDays, 0};

// Keeps empty pieces, so "1,,2" gives "1", "" and "2" and the result has at least one element,
// which callers index without a check. The pieces are views into `s` and must not outlive its
// text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

// Tries the names first, ignoring case, then needs the whole text to be a decimal number, so "5x"
// and "" fail. The range is not checked here; addRange does that for the field values.
Result<int> number(std::string_view s, const Bounds& b) {
  if (b.names != nullptr) {
    std::string lower(s);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (size_t i = 0; i < b.names->size(); ++i)
      if (!(*b.names)[i].empty() && (*b.names)[i] == lower) return static_cast<int>(i) + b.nameBase;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size())
    return Fail("failed to parse int from " + std::string(s));
  return v;
}

// One element of a comma list: "*", "?", "a", "a-b", each optionally with "/step".
Status addRange(std::string_view expr, const Bounds& b, uint64_t& bits, bool& star) {
  auto rangeAndStep = split(expr, '/');
  if (rangeAndStep.size() > 2) return Fail("too many slashes: " + std::string(expr));
  auto lowHigh = split(rangeAndStep[0], '-');
  int start = 0, end = 0;
  bool wildcard = lowHigh[0] == "*" || lowHigh[0] == "?";
  if (wildcard) {
    if (lowHigh.size() > 1) return Fail("a wildcard takes no range: " + std::string(expr));
    start = b.min;
    end = b.max == 7 ? 6 : b.max;  // "*" of weekdays is Sunday..Saturday once
  } else {
    auto lo = number(lowHigh[0], b);
    if (!lo) return std::unexpected(lo.error());
    start = end = *lo;
    if (lowHigh.size() == 2) {
      auto hi = number(lowHigh[1], b);
      if (!hi) return std::unexpected(hi.error());
      end = *hi;
    } else if (lowHigh.size() > 2) {
      return Fail("too many hyphens: " + std::string(expr));
    }
  }
  int step = 1;
  if (rangeAndStep.size() == 2) {
    // These bounds serve only to switch the names off; number() does not look at the limits, so
    // the sign is checked below.
    auto s = number(rangeAndStep[1], Bounds{1, 1, "step", nullptr, 0});
    if (!s) return std::unexpected(s.error());
    step = *s;
    if (step <= 0) return Fail("step of range should be a positive number: " + std::string(expr));
    // In the minute field "5/15" runs from 5 to 59 and sets 5, 20, 35 and 50.
    if (!wildcard && lowHigh.size() == 1) end = b.max;  // "a/n": from a to the field's end
  }
  // Checked before the shift below, which needs values under 64. A range does not wrap round:
  // "22-2" for hours is an error.
  if (start < b.min || end > b.max || start > end)
    return Fail(std::string(b.what) + " out of range or reversed: " + std::string(expr));
  for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  if (wildcard && step == 1) star = true;
  return {};
}

Result<uint64_t> parseField(std::string_view field, const Bounds& b, bool* starOut = nullptr) {
  uint64_t bits = 0;
  bool star = false;
  for (auto expr : split(field, ','))
    if (auto st = addRange(expr, b, bits, star); !st) return std::unexpected(st.error());
  if (starOut != nullptr) *starOut = star;
  return bits;
}

bool bit(uint64_t bits, int n) {
  return (bits >> n) & 1U;
}

// A starred field has all its bits set, so the "and" leaves the decision to the other field: "0 0
// 13 * *" means the 13th only. With both restricted, "0 0 13 * 5" means every 13th and every
// Friday.
bool dayMatches(const CronSpec& s, const cctz::civil_day& d) {
  const bool domMatch = bit(s.dom, d.day());
  // Monday is 0 in cctz and becomes 1; Sunday is 6 and becomes 0, as in the mask.
  const int weekday = (static_cast<int>(cctz::get_weekday(d)) + 1) % 7;  // cctz counts from Monday
  const bool dowMatch = bit(s.dow, weekday);
  if (s.domStar || s.dowStar) return domMatch && dowMatch;
  return domMatch || dowMatch;
}

}  // namespace

Result<CronSpec> ParseCronSpec(std::string_view spec) {
  std::vector<std::string_view> fields;
  // Only spaces separate fields, and a run of them counts as one because empty pieces are dropped.
  for (auto f : split(spec, ' '))
    if (!f.empty()) fields.push_back(f);
  if (fields.size() != 5)
    return Fail("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": " +
                std::string(spec));
  CronSpec s;
  const std::array<const Bounds*, 5> bounds{&kMinute, &kHour, &kDom, &kMonth, &kDow};
  std::array<uint64_t*, 5> out{&s.minute, &s.hour, &s.dom, &s.month, &s.dow};
  for (size_t i = 0; i < 5; ++i) {
    // Only the two day fields report a star, since only they are combined with each other.
    bool* star = i == 2 ? &s.domStar : i == 4 ? &s.dowStar : nullptr;
    auto bits = parseField(fields[i], *bounds[i], star);
    if (!bits) return std::unexpected(bits.error());
    *out[i] = *bits;
  }
  // "5-7" sets bits 5, 6 and 7 and ends up as bits 5, 6 and 0.
  if (bit(s.dow, 7)) s.dow = (s.dow | 1U) & ~(uint64_t{1} << 7);
  return s;
}

std::optional<system_clock::time_point> NextRun(const CronSpec& spec, system_clock::time_point from,
                                                const cctz::time_zone& tz) {
  const auto startDay = cctz::civil_day(cctz::convert(std::chrono::time_point_cast<cctz::seconds>(from), tz));
  // This bound ends the search for dates that never come, such as 30 February.
  const auto lastDay = startDay + 5L * 366;
  for (auto day = startDay; day <= lastDay; ++day) {
    if (!bit(spec.month, day.month())) {
      // From 10 March this sets 31 March, and the loop's own step then gives 1 April.
      day = cctz::civil_day(cctz::civil_month(day) + 1) - 1;  // the loop steps to the next month's first day
      continue;
    }
    if (!dayMatches(spec, day)) continue;
    for (int h = 0; h < 24; ++h) {
      if (!bit(spec.hour, h)) continue;
      for (int m = 0; m < 60; ++m) {
        if (!bit(spec.minute, m)) continue;
        const auto lookup = tz.lookup(cctz::civil_second(day.year(), day.month(), day.day(), h, m, 0));
        if (lookup.kind == cctz::time_zone::civil_lookup::SKIPPED) continue;
        const system_clock::time_point at = lookup.pre;  // of a repeated time, the first occurrence
        // Passes over the times of the first day that have already gone. Being strict, it also
        // lets a caller pass in a run's own time and get the following one.
        if (at > from) return at;
      }
    }
  }
  return std::nullopt;
}

}  // namespace scheduler
