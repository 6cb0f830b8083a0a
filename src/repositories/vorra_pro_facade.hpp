/*
 * Holds the platform queries as shared function values that forward to vorra_pro until something
 * else is assigned. Assigning is not synchronised with calls, so swap a value only while no other
 * thread can be calling it. Calls made directly to vorra_pro pass the facade by and do not see a
 * fake.
 */
#pragma once
// The platform queries as the rest of the server reaches them: one replaceable function value per query,
// under the query's own name. Tests swap a value for a fake and put it back.
#include <functional>

#include "repositories/api/vorra_pro/vorra_pro.hpp"

namespace repositories {

// Site queries.
inline std::function<decltype(vorra_pro::QuerySiteBaseInfoList)> QuerySiteBaseInfoList =
    vorra_pro::QuerySiteBaseInfoList;
// Not tied to QuerySiteBaseInfoList above: replacing one list query leaves the other on the real
// platform.
inline std::function<decltype(vorra_pro::QuerySiteInfoList)> QuerySiteInfoList = vorra_pro::QuerySiteInfoList;
inline std::function<decltype(vorra_pro::QuerySiteModeInfo)> QuerySiteModeInfo = vorra_pro::QuerySiteModeInfo;
inline std::function<decltype(vorra_pro::QuerySitePowerFlow)> QuerySitePowerFlow =
    vorra_pro::QuerySitePowerFlow;
inline std::function<decltype(vorra_pro::QuerySiteAlarmList)> QuerySiteAlarmList =
    vorra_pro::QuerySiteAlarmList;
inline std::function<decltype(vorra_pro::QuerySiteShutdownList)> QuerySiteShutdownList =
    vorra_pro::QuerySiteShutdownList;
inline std::function<decltype(vorra_pro::QuerySystemUpdateLog)> QuerySystemUpdateLog =
    vorra_pro::QuerySystemUpdateLog;
inline std::function<decltype(vorra_pro::QuerySystemUpdateLogDetail)> QuerySystemUpdateLogDetail =
    vorra_pro::QuerySystemUpdateLogDetail;
inline std::function<decltype(vorra_pro::QueryMirelUpdateLog)> QueryMirelUpdateLog =
    vorra_pro::QueryMirelUpdateLog;

// Log queries over a time range.
inline std::function<decltype(vorra_pro::QueryMqttLogListOnTimeRange)> QueryMqttLogListOnTimeRange =
    vorra_pro::QueryMqttLogListOnTimeRange;
// A std::function carries no default arguments, so callers must pass every parameter here, even
// one that the query itself declares with a default.
inline std::function<decltype(vorra_pro::QueryEventOrAlarmListOnTimeRange)> QueryEventOrAlarmListOnTimeRange =
    vorra_pro::QueryEventOrAlarmListOnTimeRange;

// File queries.
inline std::function<decltype(vorra_pro::QueryAlarmSnapshotInfo)> QueryAlarmSnapshotInfo =
    vorra_pro::QueryAlarmSnapshotInfo;
inline std::function<decltype(vorra_pro::QueryCallEmsLog)> QueryCallEmsLog = vorra_pro::QueryCallEmsLog;
// Easily confused with QueryCallEmsLog above. Where the two signatures match, a fake assigned to
// the wrong one compiles, and the real query still runs.
inline std::function<decltype(vorra_pro::QueryEmsLogCallRecord)> QueryEmsLogCallRecord =
    vorra_pro::QueryEmsLogCallRecord;
inline std::function<decltype(vorra_pro::QueryDownloadEmsLogFile)> QueryDownloadEmsLogFile =
    vorra_pro::QueryDownloadEmsLogFile;
inline std::function<decltype(vorra_pro::QueryFaultRecordCallableList)> QueryFaultRecordCallableList =
    vorra_pro::QueryFaultRecordCallableList;
inline std::function<decltype(vorra_pro::QueryCellFaultRecord)> QueryCellFaultRecord =
    vorra_pro::QueryCellFaultRecord;
inline std::function<decltype(vorra_pro::QueryFaultRecordCallRecordList)> QueryFaultRecordCallRecordList =
    vorra_pro::QueryFaultRecordCallRecordList;
inline std::function<decltype(vorra_pro::QueryFaultRecordSubList)> QueryFaultRecordSubList =
    vorra_pro::QueryFaultRecordSubList;
// A test that walks through the fault record queries has to replace each value it reaches; this
// one does not follow from the list queries before it.
inline std::function<decltype(vorra_pro::QueryDownloadFaultRecordData)> QueryDownloadFaultRecordData =
    vorra_pro::QueryDownloadFaultRecordData;

}  // namespace repositories
