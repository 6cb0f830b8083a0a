#pragma once
// Five-field cron specifications (minute, hour, day of month, month, day of week) and the next time one
// is due in a given time zone.
//
// Each field takes "*" or "?", numbers, ranges "a-b", steps "*/n", "a-b/n" and "a/n" (from a to the
// field's end), and comma-separated lists of these; months and weekdays also take their three-letter
// English names (JAN, SUN, ...), weekday 7 is Sunday like 0. When both day fields are restricted a day
// matches either; when one of them is "*" or "?" both must match.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <cctz/time_zone.h>

#include "domain/error.hpp"

namespace scheduler {

struct CronSpec {
  uint64_t minute = 0;  // bit n: minute n
  uint64_t hour = 0;
  uint64_t dom = 0;    // bits 1..31
  uint64_t month = 0;  // bits 1..12
  uint64_t dow = 0;    // bits 0..6, Sunday = 0
  bool domStar = false;
  bool dowStar = false;
};

Result<CronSpec> ParseCronSpec(std::string_view spec);

// The first whole minute strictly after `from` that the schedule names, in zone `tz`. A local time that
// the clock skips (the hour lost when summer time starts) does not occur that day; a local time that
// occurs twice (the hour repeated when it ends) is due at its first occurrence only. Empty when nothing
// matches within five years (for example "0 0 30 2 *").
std::optional<std::chrono::system_clock::time_point> NextRun(const CronSpec& spec,
                                                             std::chrono::system_clock::time_point from,
                                                             const cctz::time_zone& tz);

}  // namespace scheduler
