/*
 * Lets callers reach the monitor configuration store through function values that start out as the
 * mongo functions. Calling a value that was set to nullptr throws std::bad_function_call.
 */
#pragma once
// Facade entries of the monitor configuration store; tests may replace them.
#include <functional>

#include "repositories/mongo/sites_monitor.hpp"

namespace repositories {

inline std::function<decltype(mongo::GetSiteMonitorConfig)> GetSiteMonitorConfig =
    mongo::GetSiteMonitorConfig;
inline std::function<decltype(mongo::GetSiteMonitorNameList)> GetSiteMonitorNameList =
    mongo::GetSiteMonitorNameList;
inline std::function<decltype(mongo::GetOneSiteMonitorConfig)> GetOneSiteMonitorConfig =
    mongo::GetOneSiteMonitorConfig;
inline std::function<decltype(mongo::InsertSiteMonitorConfig)> InsertSiteMonitorConfig =
    mongo::InsertSiteMonitorConfig;
inline std::function<decltype(mongo::UpdateSiteMonitorConfig)> UpdateSiteMonitorConfig =
    mongo::UpdateSiteMonitorConfig;
// Separate from UpdateSiteMonitorConfig: a test covering both kinds of update has to replace both
// values.
inline std::function<decltype(mongo::UpdateSiteMonitorPageConfig)> UpdateSiteMonitorPageConfig =
    mongo::UpdateSiteMonitorPageConfig;
inline std::function<decltype(mongo::DeleteSiteMonitorConfig)> DeleteSiteMonitorConfig =
    mongo::DeleteSiteMonitorConfig;

}  // namespace repositories
