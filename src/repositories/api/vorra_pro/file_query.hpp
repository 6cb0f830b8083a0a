#pragma once
// A site's files on the platform: the alarm snapshot list of a day, EMS log file calls and downloads, and
// the catalogue, call, listing and export of fault (wave) recordings.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "dto/platform_log.hpp"

namespace vorra_pro {

inline constexpr uint64_t kAlarmSnapshotLimit = 10000;

// `logDay` is the day text, sent unchanged.
Result<std::vector<dto::AlarmSnapshotInfo>> QueryAlarmSnapshotInfo(const std::string& sn,
                                                                   const std::string& logDay);

// Asks the device to upload its EMS log of the day.
Status QueryCallEmsLog(const std::string& sn, const std::string& logDay, int64_t logType);
// The first call record of the day and type, in the platform's order.
Result<dto::EmsLogRecordInfo> QueryEmsLogCallRecord(const std::string& sn, const std::string& logDay,
                                                    int64_t logType);
// The body of an uploaded file; `filePath` is a call record's `fileUrl`.
Result<std::string> QueryDownloadEmsLogFile(const std::string& filePath);

// An unreachable platform and an empty catalogue both give an empty list.
Result<std::vector<dto::FaultRecordCallableInfo>> QueryFaultRecordCallableList(int64_t deviceType,
                                                                               const std::string& sn);
Status QueryCellFaultRecord(int64_t deviceType, const std::string& sn, const std::vector<int64_t>& indexes);
Result<std::vector<dto::FaultRecordInfo>> QueryFaultRecordCallRecordList();
Result<std::vector<dto::FaultRecordSubInfo>> QueryFaultRecordSubList(int64_t faultId);
// File name (from Content-Disposition, else "download.xls") and body.
Result<std::pair<std::string, std::string>> QueryDownloadFaultRecordData(int64_t faultId, int64_t id);

// The file name of a Content-Disposition value; "" when its escapes do not decode.
std::string FileNameOfDisposition(std::string_view disposition);

}  // namespace vorra_pro
