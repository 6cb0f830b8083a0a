/*
 * Runs a queued site analysis and keeps its record's progress in step. The handler sets "running",
 * calls the task body and then sets "complete" or "error". The body turns the two days of the
 * period into a Range, creates the record's raw log table and runs the enabled parts, each of
 * which fetches its logs, copies the MQTT ones into that table and hands them to the analysis
 * functions. QueueSiteAnalysis is the entrance for callers that have a saved record to be
 * analysed.
 */
#include "jobs/site_analysis_task.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "jobs/site_analysis.hpp"
#include "logger/logger.hpp"
#include "repositories/api/vorra_pro/log_query.hpp"
#include "repositories/site_analysis_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace jobs {

namespace {

using std::chrono::sys_seconds;

// A missing entry of the period reads as empty text, which then fails to parse like any bad day.
const std::string& PeriodAt(const domain::TaskSiteAnalysis& task, size_t i) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string kEmpty;
  return i < task.TimePeriod.size() ? task.TimePeriod[i] : kEmpty;
}

// Gives the first second of the day.
Result<sys_seconds> ReadDay(const std::string& text, std::string_view message) {
  auto day = timeutil::ParseDay(text);
  if (!day) {
    logger::Log().Error(message, {logger::String("time", text), logger::Err(day.error())});
    return std::unexpected(day.error());
  }
  return sys_seconds(*day);
}

// `end` is the last second of the last day, not the midnight after it.
struct Range {
  std::string sn;
  sys_seconds start, end;
};

// One command type's MQTT logs, fetched and copied into the raw table.
Result<std::vector<dto::MqttLogItem>> FetchAndCopy(const Range& r,
                                                   const pgsql::QuerySitesAnalysisRecord& table,
                                                   const std::string& cmdType, std::string_view failText) {
  auto logs = repositories::QueryMqttLogListOnTimeRange(r.sn, cmdType, r.start, r.end);
  if (!logs) {
    logger::Log().Error(failText, {logger::Err(logs.error())});
    return std::unexpected(logs.error());
  }
  // The copy comes before the logs are returned, so the analysis works only on logs whose copy
  // succeeded.
  if (auto st = repositories::InsertSitesAnalysisRecords(table, *logs); !st)
    return std::unexpected(st.error());
  return logs;
}

Result<std::vector<dto::EventAlarmItem>> FetchEventsOrAlarms(const Range& r, int kind) {
  auto items = repositories::QueryEventOrAlarmListOnTimeRange(r.sn, r.start, r.end, kind);
  if (!items) {
    logger::Log().Error("查询事件日志失败", {logger::Err(items.error())});
    return std::unexpected(items.error());
  }
  // Reached only after a successful query; a failed one returns without the pause.
  siteAnalysisSleepFor(kEventAlarmPause);
  return items;
}

// The queries run one after another and the first failure ends the run. The timeline is written
// only when all five lists are in, but raw logs copied before a failure are not removed here.
Status RunTimeline(const domain::ObjectId& id, const Range& r, const pgsql::QuerySitesAnalysisRecord& table) {
  logger::Stdout().Print("查询MQTT日志0\n");
  auto logs0 = FetchAndCopy(r, table, "0", "查询MQTT日志0失败");
  if (!logs0) return std::unexpected(logs0.error());
  logger::Stdout().Print("查询MQTT日志101\n");
  auto logs101 = FetchAndCopy(r, table, "101", "查询MQTT日志101失败");
  if (!logs101) return std::unexpected(logs101.error());
  logger::Stdout().Print("查询站点的事件触发记录\n");
  auto events = FetchEventsOrAlarms(r, vorra_pro::kEventKind);
  if (!events) return std::unexpected(events.error());
  logger::Stdout().Print("查询站点的告警开始-结束触发记录\n");
  auto alarms = FetchEventsOrAlarms(r, vorra_pro::kAlarmKind);
  if (!alarms) return std::unexpected(alarms.error());
  auto logs357 = FetchAndCopy(r, table, "357", "查询MQTT日志357失败");
  if (!logs357) return std::unexpected(logs357.error());
  logger::Stdout().Print("分析数据，并将结果写入数据库\n");
  // The empty list stands in for the 201 logs, which the timeline ignores.
  if (auto st = AnalysisSiteTimeline(id, *logs0, *logs101, {}, *logs357, *events, *alarms); !st) {
    logger::Log().Error("站点时间线数据分析失败", {logger::String("sn", r.sn), logger::Err(st.error())});
    return st;
  }
  return {};
}

Status RunRuntime(const domain::ObjectId& id, const Range& r, const pgsql::QuerySitesAnalysisRecord& table) {
  logger::Stdout().Print("查询MQTT日志201\n");
  auto logs201 = FetchAndCopy(r, table, "201", "查询MQTT日志201失败");
  if (!logs201) return std::unexpected(logs201.error());
  logger::Stdout().Print("分析数据，并将结果写入数据库\n");
  if (auto st = AnalysisSiteRuntime(id, {}, {}, *logs201, {}, {}, {}); !st) {
    logger::Log().Error("站点运行时数据分析失败", {logger::String("sn", r.sn), logger::Err(st.error())});
    return st;
  }
  return {};
}

// The payload in its printed form: {ObjectID("...") sn [first last] {timeline runtime}}.
std::string Printed(const domain::TaskSiteAnalysis& t) {
  // Doubled braces print as one literal brace; the single pairs are the five arguments.
  return fmt::format("{{{} {} {} {{{} {}}}}}", domain::taskfmt::ObjectID(t.Id), t.Sn,
                     domain::taskfmt::Value(t.TimePeriod), t.Options.EnableTimeline, t.Options.EnableRuntime);
}

}  // namespace

Status executeTaskSiteAnalysisImpl(const domain::TaskSiteAnalysis& task) {
  auto start = ReadDay(PeriodAt(task, 0), "StartTime 格式错误");
  if (!start) return std::unexpected(start.error());
  auto last = ReadDay(PeriodAt(task, 1), "EndTime 格式错误");
  if (!last) return std::unexpected(last.error());
  // A day has 86400 seconds, so adding 86399 to the last day's midnight gives 23:59:59. A period
  // with the same day twice covers 00:00:00 to 23:59:59 of that day.
  const Range range{task.Sn, *start, *last + std::chrono::seconds(86399)};

  logger::Stdout().Print(fmt::format("{{{} {}}}\n", task.Options.EnableTimeline, task.Options.EnableRuntime));
  auto id = domain::ObjectId::FromHex(task.Id);
  if (!id) return std::unexpected(id.error());
  // Created before either part runs, because both copy their logs into it.
  auto table = repositories::CreateSitesAnalysisRecordTable(id->Hex());
  if (!table) return std::unexpected(table.error());

  // A failed timeline returns at once, so the runtime part is not tried. With both options off the
  // task succeeds having only created the table.
  if (task.Options.EnableTimeline)
    if (auto st = RunTimeline(*id, range, *table); !st) return st;
  if (task.Options.EnableRuntime)
    if (auto st = RunRuntime(*id, range, *table); !st) return st;
  return {};
}

// The record must already be stored under `id`, since a refusal is written to it. The answer is
// false whether or not that write succeeds.
bool QueueSiteAnalysis(const domain::TaskSiteAnalysis& task, const domain::ObjectId& id) {
  // The enqueue logs its own failure.
  if (repositories::EnqueueSiteAnalysisTask(task)) return true;
  if (auto st = repositories::UpdateSiteAnalysisResult(domain::ProgressError, id); !st)
    logger::Log().Error("UpdateSiteAnalysisResult failed.", {logger::Err(st.error())});
  return false;
}

// The id is parsed first because each progress move needs it; a malformed one returns before any
// record is touched.
Status handleTaskSiteAnalysis(const domain::TaskSiteAnalysis& task) {
  auto id = domain::ObjectId::FromHex(task.Id);
  if (!id) return std::unexpected(id.error());
  const std::string hex = id->Hex();

  logger::Stdout().Print("更新任务运行状态\n");
  if (auto st = repositories::UpdateSiteAnalysisResult(domain::ProgressRunning, *id); !st) {
    logger::Log().Error("更新站点分析结果状态失败(Running)", {logger::String("id", hex)});
    return st;
  }
  logger::Stdout().Print(fmt::format("开始执行任务 {}\n", Printed(task)));
  // `err` holds the status of the run, so `!err` is the failure branch.
  if (auto err = executeTaskSiteAnalysis(task); !err) {
    logger::Stdout().Print(fmt::format("任务执行失败 {}\n", err.error().message));
    // If this update fails too, its error is returned in place of the analysis error, which has
    // been printed by then.
    if (auto st = repositories::UpdateSiteAnalysisResult(domain::ProgressError, *id); !st) {
      logger::Log().Error("更新站点分析结果状态失败(Error)", {logger::String("id", hex)});
      return st;
    }
    return err;
  }
  logger::Stdout().Print("任务执行成功\n");
  // The results are already written at this point; a failed update still makes the task return an
  // error.
  if (auto st = repositories::UpdateSiteAnalysisResult(domain::ProgressComplete, *id); !st) {
    logger::Log().Error("更新站点分析结果状态失败(Complete)",
                        {logger::String("id", hex), logger::Err(st.error())});
    return st;
  }
  return {};
}

}  // namespace jobs
