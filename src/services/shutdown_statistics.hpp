#pragma once
// The shutdown dashboards over the per-day statistics documents: the dashboard date (the latest day with
// statistics), one day's figures with its week and year, and one day's site map. The date, the week and
// the year of the dashboard date are cached in Redis.
//
// Days are calendar days: the week is the seven days ending on the day, the year its twelve months, and
// both count whole calendar days, so a summer-time change in the server's zone moves no entry.
#include <chrono>
#include <optional>
#include <string>

#include "domain/error.hpp"
#include "domain/shutdown_statistics.hpp"

namespace services {

// An overall time limit of a dashboard step; a step checks it before each store read.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget) : end_(std::chrono::steady_clock::now() + budget) {}
  Status Check() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// The cache generation a request reads before anything else: its computed results are written back only
// while no day has been stored since (nullopt when it cannot be read: nothing is written back then).
using CacheGeneration = std::optional<std::string>;
CacheGeneration currentCacheGeneration();

// The cached dashboard date, else the latest document's date (then cached for 24 hours). None is an error.
Result<std::string> getDashboardDate(const CacheGeneration& generation);
// The week ending on `day`: from the cache when `day` is the dashboard date, else computed (and cached
// when it is).
Result<domain::ShutdownSeries> getDashboardWeekly(const std::string& day, const std::string& dashboardDate,
                                                  const CacheGeneration& generation);
// The year of `day`, likewise cached for the dashboard date's year.
Result<domain::ShutdownSeries> getDashboardYearly(const std::string& day, const std::string& dashboardDate,
                                                  const CacheGeneration& generation);
// Index 6 is `day`, index 0 six days before; a day without a document counts 0.
Result<domain::ShutdownSeries> handleWeeklyData(const std::string& day);
// Index 0 is January; each entry sums the month's daily counts. Years before 2000 or after next year fail.
Result<domain::ShutdownSeries> handleYearlyData(
    int year, const Deadline& deadline = Deadline(std::chrono::seconds(30)));

Result<std::string> GetShutdownStatisticsDate();
Result<domain::ShutdownDashboardInfo> GetShutdownStatistics(const std::string& day);
// The day's site map; without a day, the dashboard date's. No document for the day is an error.
Result<std::optional<domain::ShutdownSiteMap>> GetShutdownInfoMap(const std::optional<std::string>& day);

}  // namespace services
