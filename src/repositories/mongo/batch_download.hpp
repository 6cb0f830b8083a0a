#pragma once
// Batch download records in the collection "BatchDownloadConfig". Every update changes one document with
// the upsert option, so an update for a missing id creates a document holding "_id" and the updated keys;
// the task and the device file-call workers write the same documents without locks, each file under a
// dotted key of its own.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "domain/batch_download.hpp"
#include "domain/error.hpp"
#include "domain/object_id.hpp"

namespace mongo {

inline constexpr std::string_view kBatchDownloadCollection = "BatchDownloadConfig";

// Newest first; "sn" matches records whose site list holds it, "progress" the exact value.
Result<domain::BatchDownloadPage> GetBatchDownloadManageList(int64_t pageNum, int64_t pageSize,
                                                             const std::optional<std::string>& sn,
                                                             const std::optional<std::string>& progress);
// A "pending" record with an empty file index and no fail reasons; answers the new id.
Result<domain::ObjectId> InsertBatchDownloadConfig(const domain::BatchDownloadConfigWrite& w);
Status UpdateBatchDownloadDescription(const std::string& description, const domain::ObjectId& id);
Status UpdateBatchDownloadResult(const std::string& progress, const std::vector<std::string>& reasons,
                                 const domain::ObjectId& id);
// Deleting a missing id is no error.
Status DeleteBatchDownloadConfig(const domain::ObjectId& id);
// The record's file index as stored (site -> member -> ...); no record is an error, no "data" an empty map.
Result<boost::json::object> GetBatchDownloadData(const domain::ObjectId& id);

Status InsertBatchDownloadPathPowerFlow(const std::string& sn, const std::string& day,
                                        const std::string& objectName, const domain::ObjectId& id);
Status InsertBatchDownloadPathMqttLogs(const std::string& sn, const std::string& commandType,
                                       const std::string& day, const std::string& objectName,
                                       const domain::ObjectId& id);
Status InsertBatchDownloadPathEventAlarm(const std::string& sn, const std::string& day,
                                         const std::string& objectName, const domain::ObjectId& id);
Status InsertBatchDownloadPathAlarmSnapshot(const std::string& sn, const std::string& day,
                                            const std::string& objectName, const domain::ObjectId& id);
Status InsertBatchDownloadPathEmsLogs(const std::string& sn, const std::string& day,
                                      const std::string& logType, const std::string& objectName,
                                      const domain::ObjectId& id);
// `fileName` is the recording's name without its ".xls" suffix.
Status InsertBatchDownloadPathFaultRecord(const std::string& gatewayId, const std::string& fileName,
                                          const std::string& objectName, const domain::ObjectId& id);
Status InsertBatchDownloadPathUpdateLog(const std::string& sn, const std::string& objectName,
                                        const domain::ObjectId& id);

}  // namespace mongo
