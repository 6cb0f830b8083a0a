#pragma once
// Every conversion between an instant and a text goes through here.
//
// The day texts (YYYY-MM-DD) and date-time texts (YYYY-MM-DD hh:mm:ss) that the API, the stores and the
// platform exchange are UTC unless a zone is named. fmt formats a system_clock time point in the process's
// local zone, and strftime/localtime read TZ, so neither is used for instants anywhere else: a server run
// under TZ=America/Los_Angeles must produce the same texts as one run under UTC. The process's own zone is
// used only where local time is meant (the schedule, the plain line logger's prefix, local file names),
// and then by asking for `Local()` explicitly.
#include <chrono>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "domain/error.hpp"

namespace timeutil {

using sys_seconds = std::chrono::sys_seconds;

inline constexpr std::string_view kDayLayout = "%Y-%m-%d";
inline constexpr std::string_view kDateTimeLayout = "%Y-%m-%d %H:%M:%S";

// The zones. `Local()` is the process's zone as TZ (else /etc/localtime) names it now; cctz keeps loaded
// zones, so asking again is cheap.
const cctz::time_zone& Utc();
cctz::time_zone Local();
// A named zone of the system's tz database ("Asia/Shanghai", "UTC", ...).
Result<cctz::time_zone> LoadZone(const std::string& name);

// `layout` in strftime form (cctz's, which adds %E*S and friends) in the given zone. %Y always gives at
// least four digits ("0001" for the zero time; cctz alone writes "1").
std::string Format(std::string_view layout, sys_seconds t, const cctz::time_zone& tz);
// The same for a clock reading with its sub-second part (for %E3S and the like).
std::string Format(std::string_view layout, std::chrono::system_clock::time_point t,
                   const cctz::time_zone& tz);
// Parses `text` exactly in `layout`; the zone gives the instant of a text that has no offset of its own.
Result<sys_seconds> Parse(std::string_view layout, std::string_view text, const cctz::time_zone& tz);

// UTC forms.
std::string FormatDay(sys_seconds t);       // "YYYY-MM-DD"
std::string FormatDateTime(sys_seconds t);  // "YYYY-MM-DD hh:mm:ss"
// A day written YYYY-MM-DD (four-digit year, two-digit month and day, no sign) that exists in the
// calendar; answers its 00:00:00 UTC.
Result<std::chrono::sys_days> ParseDay(std::string_view text);
// "YYYY-MM-DD hh:mm:ss" exactly, read as UTC. The error text is the one the platform client has always
// given: parsing time "<text>" as "2006-01-02 15:04:05": cannot parse.
Result<sys_seconds> ParseDateTime(std::string_view text);

// The day (00:00:00 UTC) that holds `t`.
inline std::chrono::sys_days UtcDay(sys_seconds t) {
  return std::chrono::floor<std::chrono::days>(t);
}

// The local calendar day of `t` in `tz`, and that day's first instant (which is not always 00:00 when a
// summer-time change falls at midnight).
std::chrono::year_month_day CivilDay(sys_seconds t, const cctz::time_zone& tz);
sys_seconds StartOfDay(std::chrono::year_month_day day, const cctz::time_zone& tz);

// RFC 3339 in UTC with the sub-second digits that are not zero, up to microseconds:
// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.12Z" (the object store's listing and object times).
using sys_micros = std::chrono::sys_time<std::chrono::microseconds>;
std::string FormatRFC3339(sys_micros t);
// "YYYY-MM-DDThh:mm:ss[.digits](Z|±hh:mm)"; digits past the sixth are dropped.
Result<sys_micros> ParseRFC3339(std::string_view text);

// RFC 7231 IMF-fixdate, always GMT: "Sun, 06 Nov 1994 08:49:37 GMT" (HTTP Date, cookie Expires).
std::string FormatHttpDate(sys_seconds t);

}  // namespace timeutil
