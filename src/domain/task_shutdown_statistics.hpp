#pragma once
// The payload of a "task_ShutdownStatistics" message. Such messages come from producers outside this
// server; the id is carried but not used.
#include <string>

#include "domain/task_payload.hpp"

namespace domain {

struct TaskShutdownStatistics {
  std::string Id;    // object id, 24 hex characters
  std::string Date;  // the day, YYYY-MM-DD

  static constexpr auto JsonFields() {
    using S = TaskShutdownStatistics;
    using jsonfields::F;
    return std::tuple{F("id", &S::Id), F("date", &S::Date)};
  }
  VT_JSON_CONVERSIONS(TaskShutdownStatistics)
};

inline std::string FormatFields(const TaskShutdownStatistics& t) {
  return "{Id:" + taskfmt::ObjectID(t.Id) + " Date:" + t.Date + "}";
}

}  // namespace domain
