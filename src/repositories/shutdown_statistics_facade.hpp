/*
 * Routes calls for the daily shutdown documents and the dashboard caches through replaceable
 * function values. Each is an inline variable, so the whole program shares one object and a
 * replacement reaches every caller that goes through it.
 */
#pragma once
// Facade entries of shutdown statistics: the per-day documents and the dashboard caches. Tests may
// replace any of them.
#include <functional>

#include "repositories/mongo/shutdown_statistics.hpp"
#include "repositories/redis/shutdown_dashboard.hpp"

namespace repositories {

inline std::function<decltype(mongo::InsertStatisticsShutdown)> InsertStatisticsShutdown =
    mongo::InsertStatisticsShutdown;
inline std::function<decltype(mongo::GetStatisticsShutdown)> GetStatisticsShutdown =
    mongo::GetStatisticsShutdown;
inline std::function<decltype(mongo::GetLatestStatisticsShutdown)> GetLatestStatisticsShutdown =
    mongo::GetLatestStatisticsShutdown;
inline std::function<decltype(mongo::GetStatisticsShutdownByDateRange)> GetStatisticsShutdownByDateRange =
    mongo::GetStatisticsShutdownByDateRange;

// Take the generation first, then read the days, compute, and hand the same text to the Set
// function. Taken after the read, it could let outdated figures pass.
inline std::function<decltype(redis::GetDashboardGeneration)> GetDashboardGeneration =
    redis::GetDashboardGeneration;
inline std::function<decltype(redis::GetDashboardDate)> GetDashboardDate = redis::GetDashboardDate;
inline std::function<decltype(redis::SetDashboardDate)> SetDashboardDate = redis::SetDashboardDate;
inline std::function<decltype(redis::GetDashboardWeekly)> GetDashboardWeekly = redis::GetDashboardWeekly;
inline std::function<decltype(redis::SetDashboardWeekly)> SetDashboardWeekly = redis::SetDashboardWeekly;
inline std::function<decltype(redis::GetDashboardYearly)> GetDashboardYearly = redis::GetDashboardYearly;
inline std::function<decltype(redis::SetDashboardYearly)> SetDashboardYearly = redis::SetDashboardYearly;
// Belongs after the insert of a day. Called before it, a reader could take the new generation,
// still read the old days and cache them.
inline std::function<decltype(redis::DeleteDashboardCaches)> DeleteDashboardCaches =
    redis::DeleteDashboardCaches;

}  // namespace repositories
