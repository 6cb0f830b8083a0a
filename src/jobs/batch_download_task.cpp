/*
 * Collects the data a batch download record asks for, site by site and UTC day by UTC day, and
 * stores the name of every saved object under the record's id. handleTaskBatchDownload drives a
 * run: it marks the record running, calls executeTaskBatchDownload and writes complete, failed or
 * error from what comes back. In between, the device calls are queued first, the sites are then
 * collected through one shared Run, and the calls are waited for last. A stop travels up as an
 * error with the code kInterrupted, which leaves the record at running so that a later start can
 * go on.
 */
#include "jobs/batch_download_task.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "domain/object_id.hpp"
#include "jobs/alarm_snapshot.hpp"
#include "jobs/batch_download_writers.hpp"
#include "jobs/device_call.hpp"
#include "logger/logger.hpp"
#include "repositories/batch_download_facade.hpp"
#include "repositories/device_call_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "taskQueue/task_queue.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace jobs {

namespace {

using logger::Err;
using logger::String;
using std::chrono::sys_seconds;

// The code kInterrupted, not the message, is what handleTaskBatchDownload tests to tell a stop
// from a failure; a stop reported without it would be written to the record as an error.
Status Halted() {
  return std::unexpected(Error("stopped while collecting the sites", std::string(taskQueue::kInterrupted)));
}

// Asked between two platform queries of a site: true when the site is to give up (a stop, or a failure of
// a site listed before it, which decides the record anyway).
using Halt = std::function<bool()>;

// Logs and hands the same error back unchanged, so its message can still reach the record. The
// unexpected it returns converts to a Status as well as to any Result, which lets callers log and
// return in one statement.
std::unexpected<Error> Logged(std::string_view msg, std::vector<logger::Field> fields, const Error& err) {
  fields.push_back(Err(err));
  logger::Log().Error(msg, fields);
  return std::unexpected(err);
}

Result<sys_seconds> ReadDay(const std::vector<std::string>& period, std::size_t i, std::string_view message) {
  // A period with fewer than two texts reads the missing one as empty text, which fails like a bad day.
  const std::string text = i < period.size() ? period[i] : std::string();
  auto day = timeutil::ParseDay(text);
  if (!day) return Logged(message, {String("time", text)}, day.error());
  return sys_seconds(*day);
}

// The options in their plain printed form: values only, in field order.
std::string PlainOptions(const domain::BatchDownloadOptions& o) {
  using domain::taskfmt::Value;
  // Doubled braces print as one literal brace, so the eight values come out inside a single pair.
  return fmt::format("{{{} {} {} {} {} {} {} {}}}", Value(o.PowerFlow), Value(o.MqttLogs),
                     Value(o.EventAlarm), Value(o.AlarmSnapshot), Value(o.EmsLogs), Value(o.FaultRecord),
                     Value(o.UpdateLog), Value(o.Settings));
}

// Codes outside 1 to 3 keep their number in the text: 7 gives "unknown(7)".
std::string UpdateResult(int64_t result) {
  switch (result) {
    case 1:
      return "Updating";
    case 2:
      return "Success";
    case 3:
      return "Fault";
    default:
      return fmt::format("unknown({})", result);
  }
}

// A different scale from UpdateResult: here 0 is the success and -1 the fault, so a 1 gives
// "unknown(1)" where UpdateResult would say "Updating".
std::string MirelResult(int64_t result) {
  if (result == 0) return "Success";
  if (result == -1) return "Fault";
  return fmt::format("unknown({})", result);
}

// Shanghai is eight hours ahead of UTC, so the date can change too: 20:00 on 1 January becomes
// 04:00 on 2 January.
std::string ShanghaiTime(const std::string& utcText) {
  auto t = timeutil::ParseDateTime(utcText);
  auto tz = timeutil::LoadZone("Asia/Shanghai");
  // An unreadable time or a host without the zone keeps the platform's text.
  if (!t || !tz) return utcText;
  return timeutil::Format(timeutil::kDateTimeLayout, *t, *tz);
}

// What all sites of one run share. The methods are const and keep their working data local, so
// several slots can use one Run at once. The task is held by reference and must outlive the Run;
// the stop token is a copy that sees the same stop.
struct Run {
  const domain::TaskBatchDownload& task;
  domain::ObjectId id;
  std::vector<DaySlice> slices;
  std::stop_token stop;

  // One file per day slice, with the halt asked before each query. Files and paths stored for
  // earlier days stay when a later day fails.
  Status PowerFlow(const std::string& sn, const Halt& halt) const {
    for (const auto& s : slices) {
      if (halt()) return Halted();
      logger::Stdout().Print(fmt::format("查询功率流数据 - {}\n", s.day));
      auto data = repositories::QuerySitePowerFlow(sn, s.start);
      if (!data) return Logged("查询功率流数据失败", {String("sn", sn), String("date", s.day)}, data.error());
      // A day for which the platform has no result is saved as an empty power flow, not skipped.
      auto [name, st] = SaveBatchDownloadPowerFlow(sn, s.day, data->result.value_or(dto::SitePowerFlow{}));
      // The save's status is looked at before the name is used, so no path is stored for an object
      // that could not be saved. The other steps keep the same order.
      if (!st) return Logged("站点运行时数据保存失败", {String("sn", sn)}, st.error());
      if (auto r = repositories::InsertBatchDownloadPathPowerFlow(sn, s.day, name, id); !r)
        return Logged("BatchDownload - PowerFlow文件地址写入失败",
                      {String("sn", sn), String("date", s.day), String("objName", name)}, r.error());
    }
    return {};
  }

  // Writes one file per log type and day: two types over three days make six. An empty type list
  // makes no query, which is why CollectSteps calls this without a flag.
  Status Mqtt(const std::string& sn, const Halt& halt) const {
    for (const auto& type : task.Options.MqttLogs) {
      logger::Stdout().Print(fmt::format("查询MQTT日志{}\n", type));
      for (const auto& s : slices) {
        if (halt()) return Halted();
        auto items = repositories::QueryMqttLogListOnTimeRange(sn, type, s.start, s.end);
        if (!items) return Logged("查询MQTT日志失败", {String("type", type)}, items.error());
        auto [name, st] = SaveBatchDownloadMqttLog(sn, type, s.day, *items);
        if (!st) return Logged("站点运行时数据保存失败", {String("sn", sn)}, st.error());
        if (auto r = repositories::InsertBatchDownloadPathMqttLogs(sn, type, s.day, name, id); !r)
          return Logged("BatchDownload - MqttLog文件地址写入失败",
                        {String("sn", sn), String("date", s.day), String("objName", name)}, r.error());
      }
    }
    return {};
  }

  // Asks for the exact bounds of the slice, both of which go into the log fields when the query
  // fails.
  Status EventAlarm(const std::string& sn, const Halt& halt) const {
    logger::Stdout().Print("查询事件&告警日志\n");
    for (const auto& s : slices) {
      if (halt()) return Halted();
      auto items = repositories::QueryEventOrAlarmListOnTimeRange(sn, s.start, s.end, 0);
      if (!items)
        return Logged("查询事件&告警日志失败",
                      {String("sn", sn), String("startTime", timeutil::FormatDateTime(s.start)),
                       String("endTime", timeutil::FormatDateTime(s.end))},
                      items.error());
      auto [name, st] = SaveBatchDownloadEventAlarm(sn, s.day, *items);
      if (!st) return Logged("站点事件&告警数据保存失败", {String("sn", sn)}, st.error());
      if (auto r = repositories::InsertBatchDownloadPathEventAlarm(sn, s.day, name, id); !r)
        return Logged("BatchDownload - EventAlarm文件地址写入失败",
                      {String("sn", sn), String("date", s.day), String("objName", name)}, r.error());
    }
    return {};
  }

  Status AlarmSnapshot(const std::string& sn, const Halt& halt) const {
    logger::Stdout().Print("查询告警快照日志\n");
    for (const auto& s : slices) {
      if (halt()) return Halted();
      // Gets the stop token itself but not the halt, so a failure of an earlier site is noticed
      // only before the next day's query.
      auto rows = GetAlarmSnapshotData(stop, sn, s.day);
      if (!rows)
        return Logged("查询告警快照日志失败", {String("sn", sn), String("date", s.day)}, rows.error());
      auto [name, st] = SaveBatchDownloadAlarmSnapshot(sn, s.day, *rows);
      if (!st) return Logged("站点告警快照数据保存失败", {String("sn", sn)}, st.error());
      if (auto r = repositories::InsertBatchDownloadPathAlarmSnapshot(sn, s.day, name, id); !r)
        return Logged("BatchDownload - AlarmSnapshot文件地址写入失败",
                      {String("sn", sn), String("date", s.day), String("objName", name)}, r.error());
    }
    return {};
  }

  // Not cut into days: the slices are not used, and the site gets one file holding both kinds of
  // update entries.
  Status UpdateLog(const std::string& sn, const Halt& halt) const {
    if (halt()) return Halted();
    logger::Stdout().Print("查询站点升级日志\n");
    auto system = SystemUpdateEntries(sn);
    // SystemUpdateEntries and MirelUpdateEntries log their own failures, so the error is passed on
    // without logging it a second time.
    if (!system) return std::unexpected(system.error());
    auto mirel = MirelUpdateEntries(sn);
    if (!mirel) return std::unexpected(mirel.error());
    auto [name, st] = SaveBatchDownloadUpdateLog(sn, *system, *mirel);
    if (!st) return Logged("站点升级记录数据保存失败", {String("sn", sn)}, st.error());
    if (auto r = repositories::InsertBatchDownloadPathUpdateLog(sn, name, id); !r)
      return Logged("BatchDownload - UpdateLog文件地址写入失败", {String("sn", sn), String("objName", name)},
                    r.error());
    return {};
  }

  // One site's steps in their fixed order. A step that failed because of the stop counts as stopped.
  Status Collect(const std::string& sn, const Halt& halt) const {
    auto st = CollectSteps(sn, halt);
    // Replaces whatever error the step gave, since a query cut off by the stop may fail with an
    // ordinary error that would otherwise mark the record as failed for good. A site that finished
    // well in spite of the stop keeps its success.
    if (!st && stop.stop_requested()) return Halted();
    return st;
  }

  // The first failing step ends the site, and the later steps are not tried.
  Status CollectSteps(const std::string& sn, const Halt& halt) const {
    const auto& o = task.Options;
    if (o.PowerFlow)
      if (auto st = PowerFlow(sn, halt); !st) return st;
    if (auto st = Mqtt(sn, halt); !st) return st;
    if (o.EventAlarm)
      if (auto st = EventAlarm(sn, halt); !st) return st;
    if (o.AlarmSnapshot)
      if (auto st = AlarmSnapshot(sn, halt); !st) return st;
    if (o.UpdateLog)
      if (auto st = UpdateLog(sn, halt); !st) return st;
    return {};
  }
};

// Collects the record's sites, up to batchSiteConcurrency at once. Each slot takes the next site in record
// order and runs its steps; a site's printed lines are held until every site before it has printed, so the
// output reads as if the sites had run one after another. The first failure in record order decides: no
// slot takes a new site after a failure, and sites listed after the failing one give up at their next
// query. A stop ends every slot at its next query.
Status CollectSites(const Run& run) {
  const auto& sites = run.task.Sn;
  // At least one slot is asked for even if the setting is zero or negative, but never more than
  // there are sites: a setting of 4 with 2 sites gives 2. Without sites the count is 0, and the
  // plain loop below succeeds at once.
  const std::size_t slots =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(batchSiteConcurrency, 1)), sites.size());
  if (slots <= 1) {
    // With one site at a time there is no earlier site still running that could fail, so the stop
    // is the only reason to halt.
    const Halt stopped = [&run] { return run.stop.stop_requested(); };
    for (const auto& sn : sites) {
      if (stopped()) return Halted();
      if (auto st = run.Collect(sn, stopped); !st) return st;
    }
    return {};
  }

  // What a slot leaves behind for its site. The flag tells a finished site from one that was never
  // taken, whose default status must not be read as a success.
  struct Site {
    bool done = false;
    Status status;
    logger::HeldOutput output;
  };
  // Sized up front and never resized, so a site's index stays its place in the record. Entries are
  // written under mu.
  std::vector<Site> done(sites.size());
  std::mutex mu;
  std::size_t next = 0;     // the next site to start; guarded by mu
  std::size_t printed = 0;  // the sites before it have printed; guarded by mu
  // The lowest index that has failed, with sites.size() meaning none. Atomic because the halt
  // reads it without mu while other slots run; it is stored under mu and only ever goes down.
  std::atomic<std::size_t> firstFailed = sites.size();

  auto slot = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mu);
        // Checked and advanced under one lock, so no two slots take the same site and the sites
        // taken are always an unbroken run from the first.
        if (next == sites.size() || firstFailed.load() < sites.size() || run.stop.stop_requested()) return;
        i = next++;
      }
      logger::HeldOutput output;
      Status st;
      {
        // Lives in its own block so that holding ends before the output is moved into the site's
        // entry below.
        logger::HoldOutput hold(output);
        st = run.Collect(sites[i], [&run, &firstFailed, i] {
          // Strictly less: a site ignores failures listed after it and runs on, because it may
          // still fail itself and then decides the result. If site 5 fails while 2 and 7 run, 7
          // gives up and 2 continues.
          return run.stop.stop_requested() || firstFailed.load() < i;
        });
      }
      std::lock_guard lock(mu);
      // A site that gave up because of an earlier failure has a higher index than that failure, so
      // its stopped status never takes the place of the real error.
      if (!st && i < firstFailed.load()) firstFailed.store(i);
      done[i] = Site{.done = true, .status = std::move(st), .output = std::move(output)};
      // Releases the longest finished run of sites. If site 2 ends first, nothing prints; once 0
      // ends, 0 prints; once 1 ends, 1 and 2 print. Done under mu, so two slots cannot mix their
      // lines.
      for (; printed < sites.size() && done[printed].done; ++printed) done[printed].output.Release();
    }
  };
  {
    // The jthreads join when this block ends. Only then may the entries be read without mu, and
    // the variables the slots refer to must still exist until that point.
    std::vector<std::jthread> workers;
    workers.reserve(slots);
    for (std::size_t k = 0; k < slots; ++k) workers.emplace_back(slot);
  }
  // Every site before this one was taken earlier and has finished without failing, so the error is
  // the one a run site by site would have met first.
  if (const std::size_t f = firstFailed.load(); f < sites.size()) return done[f].status;
  // A stop seen while taking a site ends the slot without failing any site, so it has to be asked
  // for here; otherwise sites never collected would pass as done.
  if (run.stop.stop_requested()) return Halted();
  return {};
}

// Lists the calls without queuing them, so a failed platform query here leaves no call behind. EMS
// logs take one entry per site, day and type: 2 sites over 3 days with 2 types give 12. Fault
// records take one entry per device for the whole period.
Result<std::vector<domain::BatchDownloadFileTaskInfo>> BuildCalls(const domain::TaskBatchDownload& task,
                                                                  const std::vector<DaySlice>& slices,
                                                                  sys_seconds start, sys_seconds end) {
  std::vector<domain::BatchDownloadFileTaskInfo> list;
  for (const auto& sn : task.Sn)
    for (const auto& s : slices)
      for (const auto& type : task.Options.EmsLogs)
        list.push_back({.DevType = -1,
                        .Sn = sn,
                        .Date = s.day,
                        .FileType = std::string(domain::FileTypeEmsLog),
                        .FileSupType = type});
  if (!task.Options.FaultRecord) return list;
  for (const auto& sn : task.Sn) {
    // The site's own serial goes in as device type 1; the serials listed in its base information
    // follow as type 0.
    if (auto st = requestCallFaultRecord(list, 1, sn, start, end); !st) return std::unexpected(st.error());
    auto info = repositories::QuerySiteBaseInfoList({sn}, 10, 1);
    if (!info) return Logged("查询站点基本信息失败", {String("sn", sn)}, info.error());
    // A site the platform knows nothing about is no failure: it just keeps the one entry added
    // above.
    if (!info->result || info->result.value().empty()) continue;
    const std::string& serials = info->result.value().front().sarnexSn;
    std::size_t pos = 0;
    // Splits at commas: "A1, B2,,C3" gives A1, B2, an empty part and C3. The end of the text
    // counts as a last comma, and stepping one past it ends the loop.
    while (pos <= serials.size()) {
      const std::size_t comma = std::min(serials.find(',', pos), serials.size());
      std::string part = serials.substr(pos, comma - pos);
      // For a part made only of spaces the search returns npos, so everything is erased; the next
      // line then works on an empty string, because npos + 1 wraps to 0.
      part.erase(0, part.find_first_not_of(' '));
      part.erase(part.find_last_not_of(' ') + 1);
      // An empty serial names no device: calling it can only fail.
      if (!part.empty())
        if (auto st = requestCallFaultRecord(list, 0, part, start, end); !st)
          return std::unexpected(st.error());
      pos = comma + 1;
    }
  }
  return list;
}

// Sleeps for the wait interval, looking at the stop every second; false when a stop was asked for.
bool WaitPause(const std::stop_token& stop) {
  // The steady clock keeps the wait's length when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + batchDownloadWaitInterval;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    if (stop.stop_requested()) return false;
    // The last sleep is cut to what remains: with 2.5 seconds left it sleeps 1, 1 and 0.5.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), until - now));
  }
  // Asked once more, since the stop may have come during the last sleep.
  return !stop.stop_requested();
}

// Polls until no call is waiting, then returns the reasons of the failed ones; an empty list means
// that none failed. The state is read anew from the store in each round, so calls left by an
// earlier run are waited for in the same way.
Result<std::vector<std::string>> WaitForCalls(const std::string& hex, const std::stop_token& stop) {
  for (;;) {
    auto standby = repositories::GetBatchDownloadCallFileTaskStandbyList(hex);
    if (!standby)
      return Logged("BatchDownload - 读取CallFileTaskStandbyList失败", {String("id", hex)}, standby.error());
    // Comes before any look at the stop, so a stop that arrives when the calls are already
    // finished does not interrupt the run.
    if (standby->empty()) break;
    // A waiting call whose hash is gone can never be recorded by its worker: it counts as failed.
    for (auto it = standby->begin(); it != standby->end();) {
      if (it->second.Result != -1) {
        ++it;
        continue;
      }
      // A failed update is only logged: the call is still in the stored list, so the next round
      // meets it again.
      if (auto st = repositories::UpdateBatchDownloadCallFileResult(hex, it->first, -1, it->second.Reason);
          !st)
        logger::Log().Warn("BatchDownload - 记录丢失的召唤任务失败", {String("id", hex), Err(st.error())});
      // Removes the entry from this round's copy only, so that the stall check below sees just the
      // calls that still have their data.
      it = standby->erase(it);
    }
    // Calls of a device whose worker died are given up, so that the wait ends.
    if (auto st = FailStalledCallFileTasks(hex, *standby); !st)
      logger::Log().Warn("BatchDownload - 检查召唤任务状态失败", {String("id", hex), Err(st.error())});
    // Runs even if the steps above have just settled the last call; the next read then finds the
    // list empty.
    if (!WaitPause(stop))
      return std::unexpected(
          Error("stopped while waiting for the device calls", std::string(taskQueue::kInterrupted)));
  }
  auto failed = repositories::GetBatchDownloadCallFileTaskFailedList(hex);
  if (!failed)
    return Logged("BatchDownload - 读取CallFileTaskFailedList失败", {String("id", hex)}, failed.error());
  std::vector<std::string> reasons;
  reasons.reserve(failed->size());
  for (const auto& [taskId, info] : *failed) reasons.push_back(info.Reason);
  return reasons;
}

}  // namespace

// Cuts the period at UTC midnights; both bounds of a slice are inclusive seconds. From 1 March
// 00:00:00 to 2 March 23:59:59 it gives two slices, each from 00:00:00 to 23:59:59 and named after
// its day. The end has to be the last second of a day, as executeTaskBatchDownload passes it.
std::vector<DaySlice> DaySlices(sys_seconds start, sys_seconds end) {
  std::vector<DaySlice> out;
  for (sys_seconds cur = start; cur < end;) {
    // 86399 is one second less than a day, which leads from midnight to 23:59:59.
    const sys_seconds dayEnd = sys_seconds(timeutil::UtcDay(cur)) + std::chrono::seconds(86399);
    const sys_seconds sliceEnd = std::min(dayEnd, end);
    out.push_back({cur, sliceEnd, timeutil::FormatDay(cur)});
    // One second past 23:59:59 is the next midnight, where the next slice starts. After the last
    // day this lies beyond the end, and the loop stops.
    cur = sys_seconds(timeutil::UtcDay(sliceEnd + std::chrono::seconds(1)));
  }
  return out;
}

// Adds one entry for the device, naming the indexes of the fault records whose time lies within
// start and end, both inclusive. The list is touched only after every record has been read, so a
// failure leaves it as it was.
Status requestCallFaultRecord(std::vector<domain::BatchDownloadFileTaskInfo>& list, int64_t devType,
                              const std::string& sn, sys_seconds start, sys_seconds end) {
  auto callable = repositories::QueryFaultRecordCallableList(devType, sn);
  if (!callable) return Logged("查询站点故障录波召唤选项失败", {String("sn", sn)}, callable.error());
  std::string indexes;
  for (const auto& c : *callable) {
    // Gives at least one part, even for an empty text, so halves[0] below always exists.
    auto split = [](std::string_view s, char sep) {
      std::vector<std::string> parts;
      std::size_t pos = 0;
      for (;;) {
        const std::size_t at = s.find(sep, pos);
        parts.emplace_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) return parts;
        pos = at + 1;
      }
    };
    const auto halves = split(c.failureTime, ' ');
    const auto date = split(halves[0], '-');
    const auto clock = halves.size() > 1 ? split(halves[1], ':') : std::vector<std::string>{};
    // The parts are indexed below, so a time with fewer than three in either half must be turned
    // away here. One unreadable time fails the whole request instead of dropping the record
    // unnoticed.
    if (date.size() < 3 || clock.size() < 3)
      return Logged("故障录波召唤选项格式错误", {String("sn", sn), String("FailureTime", c.failureTime)},
                    Error(fmt::format("invalid failure time \"{}\"", c.failureTime)));
    // The platform's numbers may lack leading zeros: "2024-3-5 7:8:9" becomes "2024-03-05
    // 07:08:09" before it is parsed. Longer parts are left alone.
    auto pad = [](std::string s, std::size_t n) {
      if (s.size() < n) s.insert(std::size_t{0}, n - s.size(), '0');
      return s;
    };
    const std::string text =
        fmt::format("{}-{}-{} {}:{}:{}", pad(date[0], 4), pad(date[1], 2), pad(date[2], 2), pad(clock[0], 2),
                    pad(clock[1], 2), pad(clock[2], 2));
    auto t = timeutil::ParseDateTime(text);
    if (!t)
      return Logged("故障录波召唤选项格式错误", {String("sn", sn), String("FailureTime", c.failureTime)},
                    t.error());
    if (start <= *t && *t <= end) {
      // The comma goes in front of every index but the first: 3, 5 and 9 give "3,5,9".
      if (!indexes.empty()) indexes += ',';
      indexes += std::to_string(c.idx);
    }
  }
  // Date carries both ends of the period joined by a comma, unlike the EMS log entries, which name
  // a single day.
  list.push_back({.DevType = devType,
                  .Sn = sn,
                  .Date = timeutil::FormatDateTime(start) + "," + timeutil::FormatDateTime(end),
                  .FileType = std::string(domain::FileTypeFaultRecord),
                  .FileSupType = indexes});
  return {};
}

// One entry per update record of the site, in the platform's order. The versions need a second
// query for each record, and a failure of any of them fails the whole list.
Result<std::vector<BatchDownloadSystemUpdateLogInfo>> SystemUpdateEntries(const std::string& sn) {
  auto records = repositories::QuerySystemUpdateLog(sn);
  if (!records) return Logged("查询站点系统升级日志失败", {String("sn", sn)}, records.error());
  std::vector<BatchDownloadSystemUpdateLogInfo> out;
  for (const auto& r : *records) {
    BatchDownloadSystemUpdateLogInfo e{.orderNo = r.orderNo,
                                       .triggerType = TriggerType(r.orderNo),
                                       .gateSn = sn,
                                       .fileName = r.name,
                                       .updateTime = ShanghaiTime(r.upgradeTime),
                                       .result = UpdateResult(r.result)};
    auto details = repositories::QuerySystemUpdateLogDetail(r.id);
    if (!details) return Logged("查询站点系统升级详细日志失败", {String("sn", sn)}, details.error());
    for (const auto& d : *details) {
      // A record's details can name other gateways; only the first one for this site is used, and
      // the break below ends the search. A record without one is still listed, with empty version
      // lists.
      if (d.gatewayId != sn) continue;
      for (const auto& v : d.ibgVersionNew) {
        // An element that carries a child list stands for its children, none when the list is empty.
        if (v.children) {
          // The parent's own versions are left out, so a component is not listed both as a group
          // and by its parts.
          for (const auto& c : *v.children) e.gateVerList.push_back({c.type, c.oldVersion, c.version});
        } else {
          e.gateVerList.push_back({v.type, v.oldVersion, v.version});
        }
      }
      for (const auto& son : d.sonNewDevices) {
        BatchDownloadUpdateLogSubDevInfo sub{.devSn = son.cellixSn, .devVerList = {}};
        // Flattens three nested levels into one list per sub-device; only the innermost level
        // supplies a type and versions.
        for (const auto& first : son.firstList)
          for (const auto& second : first.secondlist)
            for (const auto& third : second.thirdlist)
              sub.devVerList.push_back({third.subType, third.oldVersion, third.version});
        e.subVerList.push_back(std::move(sub));
      }
      break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Unlike SystemUpdateEntries this needs a single query, because the details come with the record.
Result<std::vector<BatchDownloadMirelUpdateLogInfo>> MirelUpdateEntries(const std::string& sn) {
  auto records = repositories::QueryMirelUpdateLog(sn);
  if (!records) return Logged("查询站点mirel升级日志失败", {String("sn", sn)}, records.error());
  std::vector<BatchDownloadMirelUpdateLogInfo> out;
  for (const auto& r : *records) {
    BatchDownloadMirelUpdateLogInfo e{.orderNo = r.orderNo,
                                      .triggerType = TriggerType(r.orderNo),
                                      .mirelSn = r.mirelSn,
                                      .gateSn = sn,
                                      .endTime = "",
                                      .result = MirelResult(r.upgradeResult)};
    for (const auto& d : r.detailList)
      e.detailList.push_back({d.upgradeFileName, d.upgradeFileOrder, d.upgradeResult, d.upgradeResultDesc,
                              d.oldVersion, d.newVersion});
    out.push_back(std::move(e));
  }
  return out;
}

// Returns the reasons of the failed device calls, so a call that failed is a result here and not
// an error. Errors are kept for what ends the run itself: bad input, a failed query or save, or a
// stop.
Result<std::vector<std::string>> executeTaskBatchDownload(const domain::TaskBatchDownload& task,
                                                          const std::stop_token& stop) {
  auto start = ReadDay(task.TimePeriod, 0, "StartTime 格式错误");
  if (!start) return std::unexpected(start.error());
  auto last = ReadDay(task.TimePeriod, 1, "EndTime 格式错误");
  if (!last) return std::unexpected(last.error());
  // The period's last day counts in full, so the same day given twice makes one slice of 24 hours.
  const sys_seconds end = *last + std::chrono::seconds(86399);
  if (*start > end) return Fail("startTime > endTime");
  auto id = domain::ObjectId::FromHex(task.Id);
  if (!id) return std::unexpected(id.error());

  const Run run{task, *id, DaySlices(*start, end), stop};
  logger::Stdout().Print(PlainOptions(task.Options) + "\n");

  auto calls = BuildCalls(task, run.slices, *start, end);
  if (!calls) return std::unexpected(calls.error());
  // Queued before the sites are collected, so the calls do not have to wait for that work. If
  // queuing fails, no site is collected.
  if (!calls->empty())
    if (auto st = CreateCallVorraFileTask(*calls, id->Hex()); !st) return std::unexpected(st.error());

  if (auto st = CollectSites(run); !st) return std::unexpected(st.error());

  // Without calls there is nothing to wait for, and the empty list makes the record complete.
  if (calls->empty()) return std::vector<std::string>{};
  return WaitForCalls(id->Hex(), stop);
}

// A bad id is refused before anything is written. Once the record says running, the outcome
// follows from the result: an interruption leaves it there, an error writes "error" with its
// message, and otherwise the list of reasons decides between "failed" and "complete".
Status handleTaskBatchDownload(const domain::TaskBatchDownload& task, const std::stop_token& stop) {
  auto id = domain::ObjectId::FromHex(task.Id);
  if (!id) return std::unexpected(id.error());
  const std::string hex = id->Hex();

  logger::Stdout().Print("更新任务运行状态\n");
  if (auto st = repositories::UpdateBatchDownloadResult("running", {}, *id); !st) {
    logger::Log().Error("更新批量数据下载结果状态失败(Running)", {String("id", hex)});
    return st;
  }
  logger::Stdout().Print(fmt::format("开始执行任务 {{{} {} {} {}}}\n", domain::taskfmt::ObjectID(task.Id),
                                     domain::taskfmt::Value(task.Sn), domain::taskfmt::Value(task.TimePeriod),
                                     PlainOptions(task.Options)));
  auto reasons = executeTaskBatchDownload(task, stop);
  // Has to come before the general error branch, which would write "error" to a record that is
  // meant to be continued.
  if (!reasons && reasons.error().Is(taskQueue::kInterrupted)) {
    logger::Stdout().Print("任务等待召唤时停止，下次启动继续\n");
    return std::unexpected(reasons.error());
  }
  if (!reasons) {
    logger::Stdout().Print(fmt::format("任务执行失败 {}\n", reasons.error().message));
    if (auto st = repositories::UpdateBatchDownloadResult("error", {reasons.error().message}, *id); !st) {
      logger::Log().Error("更新批量数据下载结果状态失败(Error)", {String("id", hex)});
      // When the record cannot be updated, the caller gets that error in place of the one that
      // ended the run, which has only been printed.
      return st;
    }
    return std::unexpected(reasons.error());
  }
  // Failed calls still end in an ok status at the bottom: the run itself went through, and the
  // reasons are in the record.
  const bool failed = !reasons->empty();
  logger::Stdout().Print(failed ? "任务执行失败\n" : "任务执行成功\n");
  if (auto st = repositories::UpdateBatchDownloadResult(failed ? "failed" : "complete", *reasons, *id); !st) {
    logger::Log().Error("更新批量数据下载结果状态失败(Complete)", {String("id", hex), Err(st.error())});
    return st;
  }
  // Only now: a run cut short before the record was written takes the calls over instead of queuing them.
  repositories::DeleteBatchDownloadCallFileTaskList(hex);
  return {};
}

}  // namespace jobs
