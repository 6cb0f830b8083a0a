#pragma once
// The dashboard caches: the dashboard date, the week of that date and the year of that date, each one
// key holding JSON. The keys carry no date; the statistics task deletes them when it stores a day.
#include <chrono>
#include <string>
#include <string_view>

#include "domain/error.hpp"
#include "domain/shutdown_statistics.hpp"

namespace redis {

inline constexpr std::string_view kDashboardDateKey = "vorratoolbox:dashboard:date";
inline constexpr std::string_view kDashboardWeeklyKey = "vorratoolbox:dashboard:weekly";
inline constexpr std::string_view kDashboardYearlyKey = "vorratoolbox:dashboard:yearly";

inline constexpr std::chrono::hours kDashboardDateTTL{24};
inline constexpr std::chrono::hours kDashboardWeeklyTTL{24 * 7};
inline constexpr std::chrono::hours kDashboardYearlyTTL{24 * 365};

// A missing key, or a value of another form, is an error.
Result<std::string> GetDashboardDate();
Status SetDashboardDate(const std::string& date);
Result<domain::ShutdownSeries> GetDashboardWeekly();
Status SetDashboardWeekly(const domain::ShutdownSeries& weekly);
Result<domain::ShutdownSeries> GetDashboardYearly();
Status SetDashboardYearly(const domain::ShutdownSeries& yearly);
// Deletes all three keys; missing keys are no error.
Status DeleteDashboardCaches();

}  // namespace redis
