/*
 * Fetches a device's events, alarms or both over a time range. WalkTimeRange calls back with
 * windows of the range; each window goes through a retrying query that picks the request by kind,
 * and the three variants share one parameter builder. Login comes before the parameters, as the
 * user id is one of them.
 */
#include <cstdio>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "repositories/api/vorra_pro/log_query.hpp"
#include "repositories/api/vorra_pro/time_range.hpp"
#include "repositories/api/vorra_pro/unmarshal.hpp"

namespace vorra_pro {
namespace {

using EventAlarmResponse = domain::VorraResponse<std::vector<dto::EventAlarmItem>>;

// Each request asks for page 1, so a single call returns one page of the window; the range is
// covered by the windows, not by page numbers.
Result<EventAlarmResponse> queryEventAndAlarmLog(const std::string& sn, sys_seconds start, sys_seconds end,
                                                 httpClient::Values extra) {
  // The user id travels as a parameter, so the session must exist before the parameters are built.
  EnsureLogin();
  httpClient::Values params{{"userId", {std::to_string(LoginInfo().userId)}},
                            {"searchName", {sn}},
                            {"timeType", {"1"}},
                            {"pageSize", {std::to_string(REQ_PAGE_SIZE)}},
                            {"pageNum", {"1"}},
                            {"lang", {std::string(kLang)}},
                            {"startTime", {FormatDateTime(start)}},
                            {"endTime", {FormatDateTime(end)}}};
  // The callers' extra keys, logType and alarmCode, are absent from the common set, so the merge
  // has no clash to settle.
  params.merge(extra);
  return VorraHttpGetUnmarshal<std::vector<dto::EventAlarmItem>>(
      EnergyUrl("/hes-gateway/manage/iotDeviceRunLogs"), params);
}

Result<EventAlarmResponse> queryEventLog(const std::string& sn, sys_seconds start, sys_seconds end) {
  return queryEventAndAlarmLog(sn, start, end, {{"logType", {"0"}}});
}
Result<EventAlarmResponse> queryAlarmLog(const std::string& sn, sys_seconds start, sys_seconds end) {
  return queryEventAndAlarmLog(sn, start, end, {{"logType", {"1"}}, {"alarmCode", {""}}});
}
Result<EventAlarmResponse> queryAllEventAlarm(const std::string& sn, sys_seconds start, sys_seconds end) {
  return queryEventAndAlarmLog(sn, start, end, {});
}

// Any kind other than the two constants falls through to the query without a logType, which asks
// for events and alarms together.
Result<EventAlarmResponse> queryEventOrAlarmListOnePageExec(const std::string& sn, sys_seconds start,
                                                            sys_seconds end, int kind) {
  if (kind == kEventKind) return queryEventLog(sn, start, end);
  if (kind == kAlarmKind) return queryAlarmLog(sn, start, end);
  return queryAllEventAlarm(sn, start, end);
}

// Tries a window up to kEventAlarmAttempts times and returns on the first OK reply. With 3
// attempts that all get another code, it pauses after the first and second and then fails.
Result<std::vector<dto::EventAlarmItem>> queryEventOrAlarmListOnePage(const std::string& sn,
                                                                      sys_seconds start, sys_seconds end,
                                                                      int kind) {
  for (int attempt = 1; attempt <= kEventAlarmAttempts; ++attempt) {
    fmt::print(stdout, "startTime = {}\nendTime = {}\n", FormatDateTime(start), FormatDateTime(end));
    // Flushed so that the window is visible before the request starts, even when stdout is
    // buffered.
    std::fflush(stdout);
    auto res = queryEventOrAlarmListOnePageExec(sn, start, end, kind);
    if (!res) {
      logger::Log().Warn("queryEventOrAlarmListOnePageExec failed and retry", {logger::Err(res.error())});
      continue;
    }
    // An OK reply without a result is a window with no rows, not an error, and is not retried.
    if (res->code == domain::kVorraCodeOk) return res->result.value_or(std::vector<dto::EventAlarmItem>{});
    logger::Log().Warn("queryEventOrAlarmListOnePage 查询失败 retry",
                       {logger::Int("code", res->code), logger::String("msg", res->message)});
    // No pause after the last attempt: nothing follows it.
    if (attempt < kEventAlarmAttempts) sleepFor(kEventAlarmRetryPause);
  }
  // The causes are in the log alone; the caller learns just that the attempts ran out.
  return Fail("retry failed");
}

}  // namespace

Result<std::vector<dto::EventAlarmItem>> QueryEventOrAlarmListOnTimeRange(const std::string& sn,
                                                                          sys_seconds start, sys_seconds end,
                                                                          int kind) {
  return WalkTimeRange<dto::EventAlarmItem>(start, end, [&](sys_seconds from, sys_seconds to) {
    return queryEventOrAlarmListOnePage(sn, from, to, kind);
  });
}

}  // namespace vorra_pro
