/*
 * Puts one level of indirection in front of the batch download records: each inline std::function
 * starts as the mongo function of the same name and can be reassigned at run time. Calls made
 * through the variables follow a replacement, but the mongo functions call their own helpers
 * directly, so replacing one entry does not change what another does.
 */
#pragma once
// Facade entries of the batch download records; tests may replace them.
#include <functional>

#include "repositories/mongo/batch_download.hpp"

namespace repositories {

inline std::function<decltype(mongo::GetBatchDownloadManageList)> GetBatchDownloadManageList =
    mongo::GetBatchDownloadManageList;
inline std::function<decltype(mongo::InsertBatchDownloadConfig)> InsertBatchDownloadConfig =
    mongo::InsertBatchDownloadConfig;
inline std::function<decltype(mongo::UpdateBatchDownloadDescription)> UpdateBatchDownloadDescription =
    mongo::UpdateBatchDownloadDescription;
inline std::function<decltype(mongo::UpdateBatchDownloadResult)> UpdateBatchDownloadResult =
    mongo::UpdateBatchDownloadResult;
inline std::function<decltype(mongo::DeleteBatchDownloadConfig)> DeleteBatchDownloadConfig =
    mongo::DeleteBatchDownloadConfig;
inline std::function<decltype(mongo::GetBatchDownloadData)> GetBatchDownloadData =
    mongo::GetBatchDownloadData;
inline std::function<decltype(mongo::InsertBatchDownloadPathPowerFlow)> InsertBatchDownloadPathPowerFlow =
    mongo::InsertBatchDownloadPathPowerFlow;
// The string parameters of the path writers are not in one common order, and the types cannot
// catch a swap: this one takes the command type before the day, while the EmsLogs entry takes the
// day before the log type.
inline std::function<decltype(mongo::InsertBatchDownloadPathMqttLogs)> InsertBatchDownloadPathMqttLogs =
    mongo::InsertBatchDownloadPathMqttLogs;
inline std::function<decltype(mongo::InsertBatchDownloadPathEventAlarm)> InsertBatchDownloadPathEventAlarm =
    mongo::InsertBatchDownloadPathEventAlarm;
inline std::function<decltype(mongo::InsertBatchDownloadPathAlarmSnapshot)>
    InsertBatchDownloadPathAlarmSnapshot = mongo::InsertBatchDownloadPathAlarmSnapshot;
inline std::function<decltype(mongo::InsertBatchDownloadPathEmsLogs)> InsertBatchDownloadPathEmsLogs =
    mongo::InsertBatchDownloadPathEmsLogs;
inline std::function<decltype(mongo::InsertBatchDownloadPathFaultRecord)> InsertBatchDownloadPathFaultRecord =
    mongo::InsertBatchDownloadPathFaultRecord;
inline std::function<decltype(mongo::InsertBatchDownloadPathUpdateLog)> InsertBatchDownloadPathUpdateLog =
    mongo::InsertBatchDownloadPathUpdateLog;

}  // namespace repositories
