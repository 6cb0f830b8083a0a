#pragma once
// The device file call records: built by the batch download task, queued and recorded by the device call
// workers and their store.
#include <cstdint>
#include <string>
#include <tuple>

#include "domain/json_fields.hpp"

namespace domain {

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

}  // namespace domain
