/*
 * Turns a time range into the windows and page ends that WalkTimeRange steps through, with day
 * borders at UTC midnight.
 */
#include "repositories/api/vorra_pro/time_range.hpp"

#include "utils/timeutil/timeutil.hpp"

namespace vorra_pro {

std::string FormatDateTime(sys_seconds t) {
  return timeutil::FormatDateTime(t);
}

Result<sys_seconds> ParseDateTime(std::string_view text) {
  return timeutil::ParseDateTime(text);
}

Result<std::vector<TimeWindow>> DayWindows(sys_seconds start, sys_seconds end) {
  using namespace std::chrono;
  if (start > end) return Fail("startTime > endTime");
  std::vector<TimeWindow> windows;
  for (sys_seconds cursor = start; cursor < end;) {
    sys_seconds dayStart = floor<days>(cursor);
    // Day 1 22:00 to day 2 03:00 gives 22:00:00 to 23:59:59 and 00:00:00 to 03:00:00; taking off
    // one second keeps the inclusive windows from overlapping.
    sys_seconds windowEnd = std::min(dayStart + days{1} - seconds{1}, end);
    windows.push_back({cursor, windowEnd});
    cursor = floor<days>(windowEnd) + days{1};
  }
  return windows;
}

std::optional<sys_seconds> NextPageEnd(const TimeWindow& window, sys_seconds pageEnd,
                                       sys_seconds lastLogTime) {
  // With a page end of 12:00:00, a last record at 11:30:00 gives 11:30:00, and one at 12:00:00
  // gives 11:59:59.
  sys_seconds next = lastLogTime < pageEnd ? lastLogTime : pageEnd - std::chrono::seconds{1};
  if (next < window.start) return std::nullopt;
  return next;
}

}  // namespace vorra_pro
