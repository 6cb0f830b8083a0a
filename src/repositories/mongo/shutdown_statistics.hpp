#pragma once
// The per-day shutdown statistics in the collection "StatisticsShutdown", one document per "date" (a
// unique index). Every operation runs under the store's 5-second deadline.
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/shutdown_statistics.hpp"

namespace mongo {

// Writes the day's status, counts and site map, creating the day's document when it is missing, so a
// recomputation replaces the day's figures.
Status InsertStatisticsShutdown(const domain::ShutdownStatisticsItem& item);
// The document of `day`, or any document when `day` is empty; none is an error.
Result<domain::ShutdownStatisticsItem> GetStatisticsShutdown(const std::string& day);
// The document with the greatest "date"; none is an error.
Result<domain::ShutdownStatisticsItem> GetLatestStatisticsShutdown();
// The documents whose "date" text lies in [first, last], ascending by "date".
Result<std::vector<domain::ShutdownStatisticsItem>> GetStatisticsShutdownByDateRange(const std::string& first,
                                                                                     const std::string& last);

}  // namespace mongo
