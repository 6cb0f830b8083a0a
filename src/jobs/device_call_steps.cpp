/*
 * Carries one device call from the platform request to the stored files. RunDeviceCall has Plan
 * turn the task into an ask and a check, then runs attempts: ask once, then let WaitUntilDone
 * repeat the check until it returns true, fails, times out or is stopped. The checks, EmsCheck and
 * FaultCheck, look up the platform's record, download what is ready, save it and insert its path
 * under the batch. Nothing is kept here between calls; the steps share the CallContext, and the
 * kind of the returned error decides whether another attempt follows.
 */
#include "jobs/device_call_steps.hpp"

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "jobs/batch_download_writers.hpp"
#include "jobs/retry.hpp"
#include "logger/logger.hpp"
#include "repositories/batch_download_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace jobs {

namespace {

using logger::Err;
using logger::String;
using Clock = std::chrono::steady_clock;

// Failures of the platform request itself end the call at once; failures of a poll start another attempt.
constexpr std::string_view kCallRefused = "jobs.call_refused";

// The kind set here is what the retry callback in RunDeviceCall tests. A plain Fail with the same
// text would count as a failed attempt and have the platform asked again.
std::unexpected<Error> Refused(std::string message) {
  return std::unexpected(Error(std::move(message), std::string(kCallRefused)));
}

// Handle in device_call.cpp tests for this kind too: it then neither records a result nor
// acknowledges the entry, so the call stays pending for the next lease holder.
std::unexpected<Error> Stopped() {
  return std::unexpected(Error("device call stopped", std::string(kCallStopped)));
}

// Polls `check` every interval until it reports done, fails, the time-out passes or a stop is asked for.
// The first check runs one interval after the start.
template <class Check>
Status WaitUntilDone(const CallContext& c, Check&& check) {
  // With the default 60 s interval and 1800 s time-out, checks are due at 60, 120 and so on up to
  // 1740 s. The slot at 1800 s reaches the deadline, so an attempt makes at most 29 checks.
  const auto deadline = Clock::now() + c.pollTimeout;
  auto next = Clock::now() + c.pollInterval;
  for (;;) {
    // No further check fits before the deadline, so the rest of the time is slept out, still open
    // to a stop, before the attempt fails.
    if (next >= deadline) {
      if (!SleepFor(c.stop, deadline - Clock::now())) return Stopped();
      logger::Log().Debug("❌ 轮询超时");
      return Fail("召唤结果轮询超时");
    }
    // A stop is noticed in these pauses; the checks below don't read c.stop, so a download under
    // way is finished first.
    if (!SleepFor(c.stop, next - Clock::now())) return Stopped();
    auto done = check();
    // An error ends this attempt's polling, unlike a false result, which just means not ready yet.
    if (!done) {
      logger::Log().Debug("❌ 轮询任务失败", {Err(done.error())});
      return std::unexpected(done.error());
    }
    if (*done) {
      logger::Log().Debug("✅ 轮询任务完成");
      return {};
    }
    logger::Log().Debug("⏳ 任务轮询中...");
    // Counted from the planned time, not from now: a check that takes 10 s of a 60 s interval
    // leaves a pause of 50 s.
    next += c.pollInterval;
  }
}

Result<int64_t> EmsLogCode(const std::string& logType) {
  auto it = mapEmsLogType.find(logType);
  if (it == mapEmsLogType.end()) {
    logger::Log().Error("logType不存在", {String("logType", logType)});
    return Fail(fmt::format("logType不存在，logType={}", logType));
  }
  return it->second;
}

// A logged failure that lets the retry go on.
auto LogAndRetry(std::string_view message) {
  // Captures a view, not a copy, so the text must outlive the returned lambda; the callers pass
  // string literals.
  return [message](const Error& e, int) {
    logger::Log().Error(message, {Err(e)});
    return true;
  };
}

// Returns false while the platform is still working, and true only once the file is saved and its
// path row inserted. Any error starts the attempt over, including the request to the platform.
Result<bool> EmsCheck(const CallContext& c, int64_t code) {
  const auto& t = c.task;
  auto record = Retry(
      maxCount,
      [&] {
        logger::Stdout().Print(
            fmt::format("getEmsLogUrl SN-{} Date-{} Type-{}\n", t.Sn, t.Date, t.FileSupType));
        // Beats inside the retried function, so each try renews the heartbeat. Were it to lapse,
        // FailStalledCallFileTasks would fail the device's open calls while this one is still
        // running.
        c.beat();
        return repositories::QueryEmsLogCallRecord(t.Sn, t.Date, code);
      },
      LogAndRetry("getEmsLogUrl读取EMS日志地址失败"));
  if (!record) return Fail("读取EMS日志地址请求失败");
  if (record->status == -1) {
    logger::Log().Error("EMS日志召唤失败");
    return Fail("EMS日志召唤失败");
  }
  // Status -1 has failed and 1 is ready; every other value means keep polling.
  if (record->status != 1) return false;

  auto bytes = Retry(
      maxCount,
      [&] {
        c.beat();
        return repositories::QueryDownloadEmsLogFile(record->fileUrl);
      },
      LogAndRetry("EMS日志文件下载失败"));
  if (!bytes) return Fail(fmt::format("EMS日志文件下载失败，超过最大尝试次数：{}", maxCount));

  // The record's callTime is read as Los Angeles time, whatever zone the process runs in.
  auto zone = timeutil::LoadZone("America/Los_Angeles");
  if (!zone) {
    logger::Log().Error("Ems日志LoadLocation设置失败",
                        {String("callTime", record->callTime), Err(zone.error())});
    return std::unexpected(zone.error());
  }
  auto callTime = timeutil::Parse(timeutil::kDateTimeLayout, record->callTime, *zone);
  if (!callTime) {
    logger::Log().Error("Ems日志CallTime解析失败",
                        {String("callTime", record->callTime), Err(callTime.error())});
    return std::unexpected(callTime.error());
  }
  // Saving comes before the insert because the row needs the object name the save returns, and so
  // that no row points to a file that failed to save.
  auto [name, st] =
      SaveBatchDownloadEmsLog(t.Sn, *bytes, UrlBaseName(record->fileUrl), t.FileSupType, t.Date, *callTime);
  if (!st) {
    logger::Log().Error("Ems日志文件保存失败",
                        {logger::Int("devType", t.DevType), String("sn", t.Sn), Err(st.error())});
    return Fail("Ems日志文件保存失败");
  }
  if (auto r = repositories::InsertBatchDownloadPathEmsLogs(t.Sn, t.Date, t.FileSupType, name, c.mainId);
      !r) {
    logger::Log().Error("BatchDownload - EmsLog文件地址写入失败", {String("sn", t.Sn), String("date", t.Date),
                                                                   String("objName", name), Err(r.error())});
    return Fail("BatchDownload - EmsLog文件地址写入失败");
  }
  return true;
}

// The serial sits in a different field for each device type. An absent optional serial never
// matches, and neither does an unlisted type.
bool MatchesDevice(const dto::FaultRecordInfo& r, int64_t devType, const std::string& sn) {
  if (r.deviceType != devType) return false;
  switch (devType) {
    case 0:
    case 2:
      return r.cellixId && *r.cellixId == sn;
    case 1:
      return r.gatewayId == sn;
    case 3:
      return r.powerlinkId && *r.powerlinkId == sn;
    default:
      return false;
  }
}

// Works like EmsCheck, but one record can bring several files. The time range only feeds the
// not-found message; the record is picked by device type and serial.
Result<bool> FaultCheck(const CallContext& c, const std::string& start, const std::string& end) {
  const auto& t = c.task;
  auto record = Retry(
      maxCount,
      [&]() -> Result<dto::FaultRecordInfo> {
        // The platform lists every call record; the device is picked out here.
        c.beat();
        auto list = repositories::QueryFaultRecordCallRecordList();
        if (!list) return std::unexpected(list.error());
        for (const auto& r : *list)
          if (MatchesDevice(r, t.DevType, t.Sn)) return r;
        // A missing record is an error rather than false, so Retry fetches the list again at once
        // instead of waiting for the next poll.
        return Fail(fmt::format("未找到召唤匹配记录(devType={},sn={},startTime={},endTime={})", t.DevType,
                                t.Sn, start, end));
      },
      LogAndRetry("getFaultRecordUrl读取故障录波地址失败"));
  if (!record) return Fail("读取故障录波地址请求失败");
  // An absent status counts as 0 and keeps the polling going. Ready is 2 here, not 1 as for EMS
  // logs.
  const int64_t status = record->status.value_or(0);
  if (status == -1) {
    const std::string reason = record->faultReason.value_or("");
    logger::Log().Error("故障录波召唤失败", {String("reason", reason)});
    return Fail("故障录波召唤失败 - " + reason);
  }
  if (status != 2) return false;

  c.beat();
  auto subs = repositories::QueryFaultRecordSubList(record->id);
  if (!subs) {
    logger::Log().Error("故障录波子记录查询失败", {Err(subs.error())});
    return std::unexpected(Error::WrapText("故障录波子记录查询失败 - " + subs.error().message, subs.error()));
  }
  // A failure part-way leaves the earlier files and rows in place, and the next attempt goes
  // through the whole list again. An empty list counts as done.
  for (const auto& sub : *subs) {
    auto data = Retry(
        maxCount,
        [&] {
          c.beat();
          return repositories::QueryDownloadFaultRecordData(record->id, sub.id);
        },
        [&](const Error& e, int) {
          logger::Log().Error("故障录波记录文件下载失败",
                              {logger::Int("devType", t.DevType), String("sn", sub.gatewayId),
                               logger::Int("faultId", sub.faultId), logger::Int("id", sub.id), Err(e)});
          return true;
        });
    if (!data) return Fail(fmt::format("故障录波记录文件下载失败，超过最大尝试次数：{}", maxCount));
    auto [name, st] = SaveBatchDownloadFaultRecord(sub.gatewayId, data->second, sub.fileName + ".xls");
    if (!st) {
      logger::Log().Error("故障录波记录文件保存失败",
                          {logger::Int("devType", t.DevType), String("sn", sub.gatewayId),
                           logger::Int("faultId", sub.faultId), logger::Int("id", sub.id), Err(st.error())});
      return Fail("故障录波记录文件保存失败");
    }
    if (auto r =
            repositories::InsertBatchDownloadPathFaultRecord(sub.gatewayId, sub.fileName, name, c.mainId);
        !r) {
      logger::Log().Error("BatchDownload - FaultRecord文件地址写入失败",
                          {String("sn", sub.gatewayId), String("fileName", sub.fileName),
                           String("objName", name), Err(r.error())});
      return Fail("BatchDownload - FaultRecord文件地址写入失败");
    }
  }
  return true;
}

// Empty parts are kept: "a,,b" gives three parts, "a," gives two and an empty string gives one.
// The result is therefore never empty.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find(sep, pos);
    parts.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) return parts;
    pos = at + 1;
  }
}

// What one attempt does: ask the platform, then look until the file is stored.
struct CallPlan {
  // Both functions refer to the CallContext given to Plan, so a plan must not outlive it.
  std::function<Status()> ask;
  std::function<Result<bool>()> check;
};

Result<CallPlan> Plan(const CallContext& c) {
  const auto& t = c.task;
  if (t.FileType == domain::FileTypeEmsLog) {
    auto code = EmsLogCode(t.FileSupType);
    if (!code) return Refused("handle task CallEmsLog error - " + code.error().message);
    // The code is copied because the local one is gone when the plan runs; the fault branch copies
    // its indexes and range for the same reason.
    return CallPlan{.ask = [&c, code = *code]() -> Status {
                      const auto& t = c.task;
                      logger::Stdout().Print(
                          fmt::format("callEmsLog SN-{} Date-{} Type-{}\n", t.Sn, t.Date, t.FileSupType));
                      c.beat();
                      if (auto st = repositories::QueryCallEmsLog(t.Sn, t.Date, code); !st) {
                        logger::Log().Error("QueryCallEmsLog请求失败", {Err(st.error())});
                        return Refused("handle task CallEmsLog error - " + st.error().message);
                      }
                      return {};
                    },
                    .check = [&c, code = *code] { return EmsCheck(c, code); }};
  }
  if (t.FileType == domain::FileTypeFaultRecord) {
    auto range = Split(t.Date, ',');
    if (range.size() != 2)
      return Refused("handle task CallFaultRecord timeRange error - timeRange: " + t.Date);
    std::vector<int64_t> indexes;
    for (const auto& part : Split(t.FileSupType, ',')) {
      try {
        std::size_t used = 0;
        indexes.push_back(std::stoll(part, &used));
        // stoll stops quietly at the first character it can't use: "12x" yields 12 with used at 2
        // of 3 characters. Empty or out-of-range parts make stoll itself throw, and all end in the
        // same refusal.
        if (used != part.size()) throw std::invalid_argument("trailing text");
      } catch (const std::exception&) {
        return Refused(fmt::format(
            "handle task CallFaultRecord indexStrList error - indexStrList: {} - err: strconv.Atoi: parsing "
            "\"{}\": invalid syntax",
            t.FileSupType, part));
      }
    }
    return CallPlan{.ask = [&c, indexes]() -> Status {
                      c.beat();
                      if (auto st = repositories::QueryCellFaultRecord(c.task.DevType, c.task.Sn, indexes);
                          !st)
                        return Refused("handle task CallFaultRecord error - err: " + st.error().message);
                      return {};
                    },
                    .check = [&c, range] { return FaultCheck(c, range[0], range[1]); }};
  }
  logger::Std().Println("Unknown call file type: " + t.FileType);
  return Fail("");
}

}  // namespace

// Gives the last path segment: "a/b.log/" becomes "b.log". The loop keeps one character, so "//"
// shrinks to "/" and then yields an empty name.
std::string UrlBaseName(std::string_view url) {
  while (url.size() > 1 && url.ends_with('/')) url.remove_suffix(1);
  if (url.empty() || url == "/" || url == ".") return "";
  const auto slash = url.rfind('/');
  std::string_view base = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (base == "." || base.empty()) return "";
  return std::string(base);
}

Status RunDeviceCall(const CallContext& c) {
  auto plan = Plan(c);
  if (!plan) return std::unexpected(plan.error());
  bool requested = c.alreadyRequested;
  return Retry(
      maxCount,
      [&]() -> Status {
        // A call the platform already took is polled again rather than asked for twice.
        if (!requested) {
          // Marked only after the platform accepted the request, so a refused one is not taken for
          // a running one after a restart.
          if (auto st = plan->ask(); !st) return st;
          if (c.onRequested) c.onRequested();
        }
        // With alreadyRequested set, the first attempt only polls; if that fails, the second asks
        // and then polls.
        requested = false;  // a further attempt asks again
        return WaitUntilDone(c, plan->check);
      },
      [](const Error& e, int n) {
        // A stop or a refusal would not change by trying again. Time-outs and failed checks go on
        // to the next attempt, within maxCount.
        if (e.Is(kCallStopped) || e.Is(kCallRefused)) return false;
        logger::Log().Warn("Call VORRA file失败, 再次尝试", {String("count", std::to_string(n - 1))});
        return true;
      });
}

}  // namespace jobs
