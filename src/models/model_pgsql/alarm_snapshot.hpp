#pragma once
// Rows of the two tables of schema "alarm_snapshot". Instants are whole seconds; the columns hold them as
// UTC wall-clock times.
#include <chrono>
#include <cstdint>
#include <string>

namespace model_pgsql {

// One snapshot package ever ingested; `fileName` is how a package is recognised as done.
struct SiteAlarmSnapshotFileRecord {
  int64_t id = 0;  // given by the database
  int32_t codeType = 0;
  std::string fileName;
  std::string fileUrl;
  std::string sn;
  std::chrono::sys_seconds logTime{};  // the package's day, 00:00:00
  std::chrono::sys_seconds startTime{};
  std::chrono::sys_seconds endTime{};
  std::chrono::sys_seconds completeTime{};
  int16_t state = 0;  // 0 analysing, 1 complete, -1 failed
};

inline constexpr int16_t kSnapshotFileAnalysing = 0;

// One decoded snapshot.
struct SiteAlarmSnapshotData {
  int64_t id = 0;  // given by the database
  std::string sn;
  int64_t fileRecordId = 0;
  std::chrono::sys_seconds logTime{};
  std::string jsonData;
  std::string zoneInfo;  // a NULL column reads as ""
};

}  // namespace model_pgsql
