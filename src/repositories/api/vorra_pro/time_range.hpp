#pragma once
// The walk shared by the two time-range log queries: the range is cut into calendar-day windows (UTC) and
// each window is read backwards page by page, relying on the platform listing a window newest first.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "repositories/api/vorra_pro/request.hpp"

namespace vorra_pro {

using std::chrono::sys_seconds;

struct TimeWindow {
  sys_seconds start;
  sys_seconds end;  // inclusive
};

// "YYYY-MM-DD hh:mm:ss" in UTC.
std::string FormatDateTime(sys_seconds t);
Result<sys_seconds> ParseDateTime(std::string_view text);

// Day windows of [start, end]: the first from start, the last up to end, each within one calendar day.
Result<std::vector<TimeWindow>> DayWindows(sys_seconds start, sys_seconds end);

// Where the next page of a window ends, or nothing when the window is done. Normally the last record's
// time; when that would not move below the current page end (a full page of records that all share the
// page end's second, or a platform that does not list newest first), one second below the page end.
// Records beyond the first page of one second are then skipped; asking for them again would never end.
std::optional<sys_seconds> NextPageEnd(const TimeWindow& window, sys_seconds pageEnd,
                                       sys_seconds lastLogTime);

// Walks every window: fetch(window start, page end) returns one page; a full page (REQ_PAGE_SIZE records)
// asks the window again below the last record's `logTime`. Any error ends the walk with nothing returned.
template <class Item>
Result<std::vector<Item>> WalkTimeRange(
    sys_seconds start, sys_seconds end,
    const std::function<Result<std::vector<Item>>(sys_seconds, sys_seconds)>& fetch,
    const std::function<void()>& afterPage = {}) {
  if (start > end) return Fail("startTime > endTime");
  auto windows = DayWindows(start, end);
  if (!windows) return std::unexpected(windows.error());
  std::vector<Item> all;
  for (const TimeWindow& window : *windows) {
    std::optional<sys_seconds> pageEnd = window.end;
    while (pageEnd) {
      auto page = fetch(window.start, pageEnd.value());
      if (!page) return std::unexpected(page.error());
      if (afterPage) afterPage();
      size_t count = page->size();
      all.insert(all.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
      if (count < REQ_PAGE_SIZE) break;
      auto last = ParseDateTime(all.back().logTime);
      if (!last) return std::unexpected(last.error());
      pageEnd = NextPageEnd(window, pageEnd.value(), *last);
    }
  }
  return all;
}

}  // namespace vorra_pro
