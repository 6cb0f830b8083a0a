/*
 * Turns a site's raw device logs into two time-ordered lists and writes them to its analysis
 * record. The builders parse each log's time, wrap the item with it in Timed, and let SortedByTime
 * order and unwrap the whole. The 357 logs take a longer path: they are decoded and sorted on
 * their own first, because a mode switch gets its name from a schedule defined earlier. The first
 * log that can't be read fails the whole build, and since the Analysis functions write only after
 * a complete build, no partial list is stored.
 */
#include "jobs/site_analysis.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "logger/logger.hpp"
#include "repositories/site_analysis_facade.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace jobs {

namespace {

using std::chrono::sys_seconds;

// Keeps the parsed time beside the item, so that sorting compares times rather than text and each
// text is parsed once.
template <class T>
struct Timed {
  sys_seconds at;
  T item;
};

// The time of a log, or the logged failure under `message`.
Result<sys_seconds> TimeOf(const std::string& text, std::string_view message) {
  auto t = timeutil::ParseDateTime(text);
  if (!t) logger::Log().Error(message, {logger::String("time", text)});
  return t;
}

// Ascending by time; equal times keep the order they were collected in.
template <class T>
std::vector<T> SortedByTime(std::vector<Timed<T>> timed) {
  std::ranges::stable_sort(timed, {}, &Timed<T>::at);
  std::vector<T> out;
  out.reserve(timed.size());
  for (auto& t : timed) out.push_back(std::move(t.item));
  return out;
}

// Offline and online items carry only their time and type; info and data stay empty.
Status AddPlain(const std::vector<dto::MqttLogItem>& logs, std::string_view type, std::string_view message,
                std::vector<Timed<domain::TimelineItem>>& out) {
  for (const auto& log : logs) {
    auto t = TimeOf(log.logTime, message);
    if (!t) return std::unexpected(t.error());
    out.push_back({*t, {log.logTime, std::string(type), std::nullopt, std::nullopt}});
  }
  return {};
}

// Puts the second character of the code in front of the name, unless it is '0'. Code "1302" gives
// "#3 name", "1002" gives the name alone, and a code shorter than four characters gives "#? name".
std::string AlarmInfo(const dto::EventAlarmItem& a) {
  const std::string& code = a.alarmCode;
  if (code.size() < 4) return "#? " + a.logName;
  if (code[1] == '0') return a.logName;
  return fmt::format("#{} {}", code[1], a.logName);
}

// `log` points into the caller's list, which must outlive this; `op` is owned, so its schedule can
// be moved out later.
struct Decoded357 {
  sys_seconds at;
  const dto::MqttLogItem* log;
  MqttLogType_357 op;
};

// Every 357 log's time and content, in list order; the first bad one fails.
Result<std::vector<Decoded357>> Decode357(const std::vector<dto::MqttLogItem>& logs) {
  std::vector<Decoded357> out;
  out.reserve(logs.size());
  for (const auto& log : logs) {
    auto t = TimeOf(log.logTime, "357日志时间格式错误");
    if (!t) return std::unexpected(t.error());
    auto content = jsonfields::Decode<MqttLogContent357>(log.logData);
    if (!content) {
      logger::Log().Error("357日志JSON数据格式错误",
                          {logger::Err(content.error()), logger::String("data", log.logData)});
      return std::unexpected(content.error());
    }
    // Checked here so that the code building the items meets only 1, 2 or 3. One log outside that
    // range fails the whole timeline.
    const int64_t opt = content->dataArea.opt;
    if (opt < 1 || opt > 3) {
      const std::string op = boost::json::serialize(jsonfields::Write(content->dataArea));
      logger::Log().Error("357日志不支持的操作类型",
                          {logger::String("opt", std::to_string(opt)), logger::String("log_357", op)});
      return Fail(fmt::format("357日志不支持的操作类型 opt={}", opt));
    }
    out.push_back({*t, &log, std::move(content->dataArea)});
  }
  return out;
}

// The mode changes. The schedule table is built walking the logs in ascending log time: the platform
// hands a day's logs newest first, and walking them in that order would name a switch by a definition
// made after it (or not at all).
Status AddModeChanges(const std::vector<dto::MqttLogItem>& logs,
                      std::vector<Timed<domain::TimelineItem>>& out) {
  auto decoded = Decode357(logs);
  if (!decoded) return std::unexpected(decoded.error());
  // Stable, so a definition and a switch logged at the same time keep their list order.
  std::ranges::stable_sort(*decoded, {}, &Decoded357::at);
  std::map<uint64_t, ScheduleData> schedules;
  for (auto& d : *decoded) {
    domain::TimelineItem item{d.log->logTime, std::string(domain::TimelineModeChange), std::nullopt,
                              std::nullopt};
    // A later definition with the same id replaces the earlier one, and a switch sees the one in
    // force at its own time. If id 5 is defined as "A", switched to, redefined as "B" and switched
    // to again, the two switches read "A" and "B".
    if (d.op.opt == 1 && d.op.data) {
      const uint64_t key = d.op.data->id;
      schedules.insert_or_assign(key, std::move(*d.op.data));
    } else if (d.op.opt == 3 && d.op.current_id && *d.op.current_id >= 0) {
      const int64_t current = *d.op.current_id;
      // The cast can't wrap, since negative ids were ruled out by the condition above.
      auto found = schedules.find(static_cast<uint64_t>(current));
      if (found == schedules.end()) {
        item.info = fmt::format("未知模式({})", current);
      } else {
        item.info = found->second.name;
        // A failed encoding costs the item only its data: the name is already set and the timeline
        // goes on.
        auto text = EncodeSchedule(found->second);
        if (text) {
          item.data = std::move(*text);
        } else {
          fmt::print(stdout, "序列化失败: {}\n", text.error().message);
          std::fflush(stdout);
          logger::Log().Error("357日志策略信息JSON数据序列化失败",
                              {logger::Err(text.error()), logger::String("data", found->second.name)});
        }
      }
    }
    // Reached for every log, so definitions, opt 2 and switches without a usable id also appear as
    // mode changes, with neither info nor data.
    out.push_back({d.at, std::move(item)});
  }
  return {};
}

}  // namespace

// Writes the schedule to a JSON value first and then removes the null keys of its time sections;
// nulls elsewhere would stay. The at() and as_array() calls throw on an unexpected shape, which
// the catch turns into an error result.
Result<std::string> EncodeSchedule(const ScheduleData& s) {
  try {
    boost::json::value v = jsonfields::Write(s);
    for (auto& section : v.at("list").as_array())
      for (auto& ts : section.at("list").as_array()) {
        // stable_erase: plain erase moves the last key into the gap.
        auto& o = ts.as_object();
        // stable_erase returns the element after the erased one, so the iterator advances only
        // when nothing was removed. end() is read again each round because erasing moves it.
        for (auto it = o.begin(); it != o.end();) it = it->value().is_null() ? o.stable_erase(it) : it + 1;
      }
    return boost::json::serialize(v);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// The order in which the lists are collected settles ties, because the final sort is stable:
// offline, online, mode change, event, alarm. An offline and an online log of the same second
// therefore come out in that order.
Result<std::vector<domain::TimelineItem>> BuildSiteTimeline(const std::vector<dto::MqttLogItem>& logs0,
                                                            const std::vector<dto::MqttLogItem>& logs101,
                                                            const std::vector<dto::MqttLogItem>& logs357,
                                                            const std::vector<dto::EventAlarmItem>& events,
                                                            const std::vector<dto::EventAlarmItem>& alarms) {
  std::vector<Timed<domain::TimelineItem>> items;
  // Exact, since each input log yields one item.
  items.reserve(logs0.size() + logs101.size() + logs357.size() + events.size() + alarms.size());
  if (auto st = AddPlain(logs0, domain::TimelineOffline, "0日志时间格式错误", items); !st)
    return std::unexpected(st.error());
  if (auto st = AddPlain(logs101, domain::TimelineOnline, "101日志时间格式错误", items); !st)
    return std::unexpected(st.error());
  if (auto st = AddModeChanges(logs357, items); !st) return std::unexpected(st.error());
  for (const auto& e : events) {
    auto t = TimeOf(e.logTime, "Event日志时间格式错误");
    if (!t) return std::unexpected(t.error());
    items.push_back({*t, {e.logTime, std::string(domain::TimelineEvent), e.logName, std::nullopt}});
  }
  for (const auto& a : alarms) {
    auto t = TimeOf(a.logTime, "Alarm日志时间格式错误");
    if (!t) return std::unexpected(t.error());
    items.push_back({*t, {a.logTime, std::string(domain::TimelineAlarm), AlarmInfo(a), std::nullopt}});
  }
  return SortedByTime(std::move(items));
}

// The log's data is passed on as text without being parsed, so only a bad time can fail this.
Result<std::vector<domain::RuntimeItem>> BuildSiteRuntime(const std::vector<dto::MqttLogItem>& logs201) {
  std::vector<Timed<domain::RuntimeItem>> items;
  items.reserve(logs201.size());
  for (const auto& log : logs201) {
    auto t = TimeOf(log.logTime, "201日志时间格式错误");
    if (!t) return std::unexpected(t.error());
    items.push_back({*t, {log.logTime, log.logData}});
  }
  return SortedByTime(std::move(items));
}

// Takes the same parameters as AnalysisSiteRuntime and ignores the 201 logs. The error of a failed
// build was already logged where it arose, so only the write logs here.
Status AnalysisSiteTimeline(const domain::ObjectId& id, const std::vector<dto::MqttLogItem>& logs0,
                            const std::vector<dto::MqttLogItem>& logs101,
                            const std::vector<dto::MqttLogItem>& /*logs201*/,
                            const std::vector<dto::MqttLogItem>& logs357,
                            const std::vector<dto::EventAlarmItem>& events,
                            const std::vector<dto::EventAlarmItem>& alarms) {
  auto items = BuildSiteTimeline(logs0, logs101, logs357, events, alarms);
  if (!items) return std::unexpected(items.error());
  if (auto st = repositories::InsertSiteAnalysisTimeline(*items, id); !st) {
    logger::Log().Error("插入站点分析timeline数据失败", {logger::String("id", id.Hex())});
    return st;
  }
  return {};
}

// Uses the 201 logs alone; callers may pass empty lists for the rest.
Status AnalysisSiteRuntime(const domain::ObjectId& id, const std::vector<dto::MqttLogItem>& /*logs0*/,
                           const std::vector<dto::MqttLogItem>& /*logs101*/,
                           const std::vector<dto::MqttLogItem>& logs201,
                           const std::vector<dto::MqttLogItem>& /*logs357*/,
                           const std::vector<dto::EventAlarmItem>& /*events*/,
                           const std::vector<dto::EventAlarmItem>& /*alarms*/) {
  auto items = BuildSiteRuntime(logs201);
  if (!items) return std::unexpected(items.error());
  if (auto st = repositories::InsertSiteAnalysisRuntime(*items, id); !st) {
    logger::Log().Error("插入站点分析runtime数据失败", {logger::String("id", id.Hex())});
    return st;
  }
  return {};
}

}  // namespace jobs
