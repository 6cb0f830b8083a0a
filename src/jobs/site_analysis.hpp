#pragma once
// The two results of a site analysis, built from the site's device logs: the timeline (offline/online
// from MQTT logs 0 and 101, mode changes from 357, events, alarms) and the runtime series (MQTT log 201).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/json_fields.hpp"
#include "domain/object_id.hpp"
#include "domain/site_analysis.hpp"
#include "dto/platform_log.hpp"

namespace jobs {

// ---- the content of a command-357 log -----------------------------------------------------------------

struct ScheduleTimeSection {
  std::string start_time;
  std::string end_time;
  int64_t flag = 0;
  std::string name;
  std::string describe;
  // Optional keys: left out of the JSON when absent.
  std::optional<std::vector<uint64_t>> solar_priority;
  std::optional<std::vector<uint64_t>> load_priority;
  std::optional<int64_t> grid_discharge_max;
  std::optional<int64_t> grid_charge_max;
  std::optional<int64_t> GCAO_max;
  std::optional<int64_t> charge_power;
  std::optional<int64_t> discharge_power;
  std::optional<int64_t> charge_max;
  std::optional<int64_t> discharge_max;
  std::optional<int64_t> grid_feed_max;
  std::optional<int64_t> grid_max;
  std::optional<int64_t> min_discharge_soc;
  std::optional<int64_t> max_charge_soc;
  std::optional<int64_t> heat_enable;
  std::optional<int64_t> ramp_time;
  std::optional<std::vector<int64_t>> poweroff_cellix;
  std::optional<int64_t> off_grid;
  std::optional<int64_t> solar_cutoff;
  int64_t scheduling_type = 0;

  VT_JSON_FIELDS(ScheduleTimeSection, start_time, end_time, flag, name, describe, solar_priority,
                 load_priority, grid_discharge_max, grid_charge_max, GCAO_max, charge_power, discharge_power,
                 charge_max, discharge_max, grid_feed_max, grid_max, min_discharge_soc, max_charge_soc,
                 heat_enable, ramp_time, poweroff_cellix, off_grid, solar_cutoff, scheduling_type)
};

struct ScheduleSection {
  int64_t id = 0;
  std::string season;
  std::string dayType;
  std::vector<ScheduleTimeSection> list;

  VT_JSON_FIELDS(ScheduleSection, id, season, dayType, list)
};

struct ScheduleData {
  std::string name;
  uint64_t id = 0;
  std::string startTime;
  int64_t duration = 0;
  int64_t intervalTime = 0;
  int64_t startEvent = 0;
  int64_t endEvent = 0;
  int64_t nextmode = 0;
  int64_t electricity_type = 0;
  int64_t scheduling_type = 0;
  uint64_t reserved_soc = 0;
  int64_t loop = 0;
  int64_t priority = 0;
  uint64_t env = 0;
  std::vector<ScheduleSection> list;
  std::vector<int64_t> yearStra;

  VT_JSON_FIELDS(ScheduleData, name, id, startTime, duration, intervalTime, startEvent, endEvent, nextmode,
                 electricity_type, scheduling_type, reserved_soc, loop, priority, env, list, yearStra)
};

struct MqttLogType_357 {
  int64_t opt = 0;
  std::string sn;
  std::optional<ScheduleData> data;
  std::optional<std::vector<int64_t>> id;
  std::optional<int64_t> current_id;

  VT_JSON_FIELDS(MqttLogType_357, opt, sn, data, id, current_id)
};

struct MqttLogContent357 {
  int64_t cmdType = 0;
  std::string equipNo;
  int64_t type = 0;
  int64_t timeStamp = 0;
  MqttLogType_357 dataArea;

  VT_JSON_FIELDS(MqttLogContent357, cmdType, equipNo, type, timeStamp, dataArea)
};

// The schedule as a timeline item carries it: ScheduleData's keys, absent optional keys left out.
Result<std::string> EncodeSchedule(const ScheduleData& s);

// ---- the algorithms -----------------------------------------------------------------------------------

// The timeline items sorted by time (an empty list when there are none). A bad time or 357 content logs
// its message and is returned as the error.
Result<std::vector<domain::TimelineItem>> BuildSiteTimeline(const std::vector<dto::MqttLogItem>& logs0,
                                                            const std::vector<dto::MqttLogItem>& logs101,
                                                            const std::vector<dto::MqttLogItem>& logs357,
                                                            const std::vector<dto::EventAlarmItem>& events,
                                                            const std::vector<dto::EventAlarmItem>& alarms);
Result<std::vector<domain::RuntimeItem>> BuildSiteRuntime(const std::vector<dto::MqttLogItem>& logs201);

// Build and write into the record's "data.timeline" / "data.runtime" (an empty result as null).
Status AnalysisSiteTimeline(const domain::ObjectId& id, const std::vector<dto::MqttLogItem>& logs0,
                            const std::vector<dto::MqttLogItem>& logs101,
                            const std::vector<dto::MqttLogItem>& logs201,
                            const std::vector<dto::MqttLogItem>& logs357,
                            const std::vector<dto::EventAlarmItem>& events,
                            const std::vector<dto::EventAlarmItem>& alarms);
Status AnalysisSiteRuntime(const domain::ObjectId& id, const std::vector<dto::MqttLogItem>& logs0,
                           const std::vector<dto::MqttLogItem>& logs101,
                           const std::vector<dto::MqttLogItem>& logs201,
                           const std::vector<dto::MqttLogItem>& logs357,
                           const std::vector<dto::EventAlarmItem>& events,
                           const std::vector<dto::EventAlarmItem>& alarms);

}  // namespace jobs
