#pragma once
// The shutdown statistics of one day: the platform's shutdown list counted per site and country, each
// counted site given an automatic site analysis of that day, and the result stored as the day's
// "StatisticsShutdown" document.
#include <functional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/object_id.hpp"
#include "domain/shutdown_statistics.hpp"
#include "repositories/api/vorra_pro/shutdown.hpp"

namespace jobs {

inline constexpr std::string_view kCountryUS = "美国";
inline constexpr std::string_view kCountryAU = "澳大利亚";

// Answers the id of the site's automatic analysis of the day, starting one when there is none.
using ShutdownAnalysisFunc =
    std::function<Result<domain::ObjectId>(const std::string& sn, const std::string& day)>;

// Counts the records in list order. A site is counted, in "all" and in its country, once: when it first
// enters the map. The analysis start is tried at each of the site's records until one succeeds.
Result<domain::ShutdownStatisticsItem> statisticsShutdown(
    const std::string& day, const std::vector<vorra_pro::ShutdownRecord>& records,
    const ShutdownAnalysisFunc& analysis);

// Counts and stores the day (an "error" document with zero counts when a record's time does not parse),
// then drops the dashboard caches so that the dashboards see the new day. A failed store is an error, so
// the task is retried; the retry reuses the automatic analyses.
Status StatisticsShutdown(const std::string& day, const std::vector<vorra_pro::ShutdownRecord>& records,
                          const ShutdownAnalysisFunc& analysis);

// The automatic analysis (trigger "auto", period [day, day]) of a site: the first one found, or a new one
// with both options on whose task is then enqueued.
Result<domain::ObjectId> analysisShutdownSite(const std::string& sn, const std::string& day);

}  // namespace jobs
