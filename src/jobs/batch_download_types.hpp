#pragma once
// Records that pass between the batch download task, its file writers and the device file calls.
#include <cstdint>
#include <string>
#include <vector>

#include "dto/json_fields.hpp"

namespace jobs {

inline constexpr std::string_view FileTypeEmsLog = "EmsLog";
inline constexpr std::string_view FileTypeFaultRecord = "FaultRecord";

// One file to call from a device. EMS log: `Date` the day, `FileSupType` the log type name. Fault record:
// `Date` "start,end" date-times, `FileSupType` the record indexes joined by ",".
struct BatchDownloadFileTaskInfo {
  int64_t DevType = 0;
  std::string Sn;
  std::string Date;
  std::string FileType;
  std::string FileSupType;
  int64_t Result = 0;  // 0 open, 1 done, -1 failed
  std::string Reason;

  static constexpr auto JsonFields() {
    using S = BatchDownloadFileTaskInfo;
    using jsonfields::F;
    return std::tuple{F("devType", &S::DevType),
                      F("sn", &S::Sn),
                      F("date", &S::Date),
                      F("fileType", &S::FileType),
                      F("fileSubType", &S::FileSupType),
                      F("result", &S::Result),
                      F("reason", &S::Reason)};
  }
  VT_JSON_CONVERSIONS(BatchDownloadFileTaskInfo)
  bool operator==(const BatchDownloadFileTaskInfo&) const = default;
};

struct CallFileTaskInfo {
  std::string MainTaskId;
  static constexpr auto JsonFields() {
    using jsonfields::F;
    return std::tuple{F("mainTaskId", &CallFileTaskInfo::MainTaskId)};
  }
  VT_JSON_CONVERSIONS(CallFileTaskInfo)
};

struct BatchDownloadUpdateLogVersionInfo {
  std::string name, oldVer, newVer;
  VT_JSON_FIELDS(BatchDownloadUpdateLogVersionInfo, name, oldVer, newVer)
  bool operator==(const BatchDownloadUpdateLogVersionInfo&) const = default;
};

struct BatchDownloadUpdateLogSubDevInfo {
  std::string devSn;
  std::vector<BatchDownloadUpdateLogVersionInfo> devVerList;
  VT_JSON_FIELDS(BatchDownloadUpdateLogSubDevInfo, devSn, devVerList)
  bool operator==(const BatchDownloadUpdateLogSubDevInfo&) const = default;
};

struct BatchDownloadSystemUpdateLogInfo {
  std::string orderNo, triggerType, gateSn, fileName, updateTime, result;
  std::vector<BatchDownloadUpdateLogVersionInfo> gateVerList;
  std::vector<BatchDownloadUpdateLogSubDevInfo> subVerList;
  VT_JSON_FIELDS(BatchDownloadSystemUpdateLogInfo, orderNo, triggerType, gateSn, fileName, updateTime, result,
                 gateVerList, subVerList)
  bool operator==(const BatchDownloadSystemUpdateLogInfo&) const = default;
};

struct BatchDownloadUpdateLogMirelVersionInfo {
  std::string fileName, fileOrder, result, resultDesc, oldVer, newVer;
  VT_JSON_FIELDS(BatchDownloadUpdateLogMirelVersionInfo, fileName, fileOrder, result, resultDesc, oldVer,
                 newVer)
  bool operator==(const BatchDownloadUpdateLogMirelVersionInfo&) const = default;
};

struct BatchDownloadMirelUpdateLogInfo {
  std::string orderNo, triggerType, mirelSn, gateSn, endTime, result;
  std::vector<BatchDownloadUpdateLogMirelVersionInfo> detailList;
  VT_JSON_FIELDS(BatchDownloadMirelUpdateLogInfo, orderNo, triggerType, mirelSn, gateSn, endTime, result,
                 detailList)
  bool operator==(const BatchDownloadMirelUpdateLogInfo&) const = default;
};

}  // namespace jobs
