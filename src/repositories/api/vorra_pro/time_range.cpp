#include "repositories/api/vorra_pro/time_range.hpp"

#include <charconv>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vorra_pro {
namespace {

constexpr std::string_view kLayout = "2006-01-02 15:04:05";

bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  std::from_chars(text.data() + pos, text.data() + pos + n, out);
  return true;
}

}  // namespace

std::string FormatDateTime(sys_seconds t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", t);
}

Result<sys_seconds> ParseDateTime(std::string_view text) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool ok = text.size() == kLayout.size() && Digits(text, 0, 4, y) && text[4] == '-' &&
            Digits(text, 5, 2, mo) && text[7] == '-' && Digits(text, 8, 2, d) && text[10] == ' ' &&
            Digits(text, 11, 2, h) && text[13] == ':' && Digits(text, 14, 2, mi) && text[16] == ':' &&
            Digits(text, 17, 2, s);
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ok || !ymd.ok() || h > 23 || mi > 59 || s > 59)
    return Fail(fmt::format("parsing time \"{}\" as \"{}\": cannot parse", text, kLayout));
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

Result<std::vector<TimeWindow>> DayWindows(sys_seconds start, sys_seconds end) {
  using namespace std::chrono;
  if (start > end) return Fail("startTime > endTime");
  std::vector<TimeWindow> windows;
  for (sys_seconds cursor = start; cursor < end;) {
    sys_seconds dayStart = floor<days>(cursor);
    sys_seconds windowEnd = std::min(dayStart + days{1} - seconds{1}, end);
    windows.push_back({cursor, windowEnd});
    cursor = floor<days>(windowEnd) + days{1};
  }
  return windows;
}

std::optional<sys_seconds> NextPageEnd(const TimeWindow& window, sys_seconds pageEnd,
                                       sys_seconds lastLogTime) {
  sys_seconds next = lastLogTime < pageEnd ? lastLogTime : pageEnd - std::chrono::seconds{1};
  if (next < window.start) return std::nullopt;
  return next;
}

}  // namespace vorra_pro
