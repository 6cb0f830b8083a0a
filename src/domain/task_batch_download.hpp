#pragma once
// The payload of a "task_BatchDownload" message: which record to fill and what to collect.
#include <string>
#include <vector>

#include "domain/task_payload.hpp"

namespace domain {

// What a batch download collects; stored in its record and carried in its task.
struct BatchDownloadOptions {
  bool PowerFlow = false;
  std::vector<std::string> MqttLogs;  // command types
  bool EventAlarm = false;
  bool AlarmSnapshot = false;
  std::vector<std::string> EmsLogs;  // log types
  bool FaultRecord = false;
  bool UpdateLog = false;
  bool Settings = false;

  static constexpr auto JsonFields() {
    using S = BatchDownloadOptions;
    using jsonfields::F;
    return std::tuple{F("powerFlow", &S::PowerFlow),   F("mqttLogs", &S::MqttLogs),
                      F("eventAlarm", &S::EventAlarm), F("alarmSnapshot", &S::AlarmSnapshot),
                      F("emsLogs", &S::EmsLogs),       F("faultRecord", &S::FaultRecord),
                      F("updateLog", &S::UpdateLog),   F("settings", &S::Settings)};
  }
  VT_JSON_CONVERSIONS(BatchDownloadOptions)
};

struct TaskBatchDownload {
  std::string Id;  // the record's object id, 24 hex characters
  std::vector<std::string> Sn;
  std::vector<std::string> TimePeriod;  // first and last day, YYYY-MM-DD
  BatchDownloadOptions Options;

  static constexpr auto JsonFields() {
    using S = TaskBatchDownload;
    using jsonfields::F;
    return std::tuple{F("id", &S::Id), F("sn", &S::Sn), F("timePeriod", &S::TimePeriod),
                      F("Options", &S::Options)};
  }
  VT_JSON_CONVERSIONS(TaskBatchDownload)
};

inline std::string FormatFields(const BatchDownloadOptions& o) {
  using taskfmt::Value;
  return "{PowerFlow:" + Value(o.PowerFlow) + " MqttLogs:" + Value(o.MqttLogs) +
         " EventAlarm:" + Value(o.EventAlarm) + " AlarmSnapshot:" + Value(o.AlarmSnapshot) +
         " EmsLogs:" + Value(o.EmsLogs) + " FaultRecord:" + Value(o.FaultRecord) +
         " UpdateLog:" + Value(o.UpdateLog) + " Settings:" + Value(o.Settings) + "}";
}

inline std::string FormatFields(const TaskBatchDownload& t) {
  using taskfmt::Value;
  return "{Id:" + taskfmt::ObjectID(t.Id) + " Sn:" + Value(t.Sn) + " TimePeriod:" + Value(t.TimePeriod) +
         " Options:" + FormatFields(t.Options) + "}";
}

}  // namespace domain
