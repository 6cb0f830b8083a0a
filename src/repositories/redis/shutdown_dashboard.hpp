#pragma once
// The dashboard caches: the dashboard date, the week of that date and the year of that date, each one
// key holding JSON. The keys carry no date; the statistics task deletes them when it stores a day.
//
// A reader that misses computes from the stored days and writes its result back. A computation that
// straddles a stored day would write the old figures back for a day, a week or a year, so the writes are
// tied to a generation: the reader takes the generation before it reads the store, and its result is
// written only while the generation is still that one. Each deletion moves the generation on.
#include <chrono>
#include <string>
#include <string_view>

#include "domain/error.hpp"
#include "domain/shutdown_statistics.hpp"

namespace redis {

inline constexpr std::string_view kDashboardDateKey = "vorratoolbox:dashboard:date";
inline constexpr std::string_view kDashboardWeeklyKey = "vorratoolbox:dashboard:weekly";
inline constexpr std::string_view kDashboardYearlyKey = "vorratoolbox:dashboard:yearly";
inline constexpr std::string_view kDashboardGenerationKey = "vorratoolbox:dashboard:generation";

inline constexpr std::chrono::hours kDashboardDateTTL{24};
inline constexpr std::chrono::hours kDashboardWeeklyTTL{24 * 7};
inline constexpr std::chrono::hours kDashboardYearlyTTL{24 * 365};

// The current generation (an opaque text; "" before the first deletion).
Result<std::string> GetDashboardGeneration();

// A missing key, or a value of another form, is an error. The Set functions write only while the
// generation is still `generation`; a result computed from an older generation is dropped, which is no
// error.
Result<std::string> GetDashboardDate();
Status SetDashboardDate(const std::string& date, const std::string& generation);
Result<domain::ShutdownSeries> GetDashboardWeekly();
Status SetDashboardWeekly(const domain::ShutdownSeries& weekly, const std::string& generation);
Result<domain::ShutdownSeries> GetDashboardYearly();
Status SetDashboardYearly(const domain::ShutdownSeries& yearly, const std::string& generation);
// Moves the generation on and deletes all three keys, in one transaction; missing keys are no error.
Status DeleteDashboardCaches();

}  // namespace redis
