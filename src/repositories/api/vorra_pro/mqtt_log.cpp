/*
 * Reads a device's MQTT log by handing a single-page fetch to WalkTimeRange. queryMqttLog builds
 * the request, queryMqttLogListOnePage turns a refusal or an oversized total into an error, and
 * the walk joins the pages, pausing after each successful one. An error in one page drops what
 * earlier pages gave.
 */
#include <fmt/format.h>

#include "repositories/api/vorra_pro/log_query.hpp"
#include "repositories/api/vorra_pro/time_range.hpp"
#include "repositories/api/vorra_pro/unmarshal.hpp"

namespace vorra_pro {
namespace {

Result<std::vector<dto::MqttLogItem>> queryMqttLogListOnePage(const std::string& sn,
                                                              const std::string& cmdType, sys_seconds start,
                                                              sys_seconds end) {
  auto res = queryMqttLog(sn, cmdType, start, end);
  if (!res) return std::unexpected(res.error());
  if (res->code != domain::kVorraCodeOk)
    return std::unexpected(QueryFailed("queryMqttLogListOnePage", res->code, res->message));
  // The total is judged per request, not summed over the range: 100000 still passes, 100001 fails.
  if (res->total > kMqttTotalLimit)
    return Fail(fmt::format("超出数据请求上限 - Total: {} (>10万)", res->total));
  return res->result.value_or(std::vector<dto::MqttLogItem>{});
}

}  // namespace

Result<domain::VorraPageResponse<std::vector<dto::MqttLogItem>>> queryMqttLog(
    const std::optional<std::string>& sn, const std::optional<std::string>& cmdTypes,
    std::optional<sys_seconds> start, std::optional<sys_seconds> end) {
  // pageNum stays at 1 because the walk moves on by lowering the end time, not by counting pages.
  httpClient::Values params{
      {"pageSize", {std::to_string(REQ_PAGE_SIZE)}}, {"pageNum", {"1"}}, {"lang", {std::string(kLang)}}};
  if (sn) params["searchName"] = {*sn};
  if (cmdTypes) params["cmdTypes"] = {*cmdTypes};
  if (start) params["startTime"] = {FormatDateTime(*start)};
  if (end) params["endTime"] = {FormatDateTime(*end)};
  // timeType goes along only when a time bound is sent.
  if (start || end) params["timeType"] = {"1"};
  return VorraHttpGetUnmarshalPage<std::vector<dto::MqttLogItem>>(
      EnergyUrl("/hes-gateway/manage/iotMqttCommlogs"), params);
}

Result<std::vector<dto::MqttLogItem>> QueryMqttLogListOnTimeRange(const std::string& sn,
                                                                  const std::string& cmdType,
                                                                  sys_seconds start, sys_seconds end) {
  // Capturing by reference holds because the walk ends before this function returns.
  return WalkTimeRange<dto::MqttLogItem>(
      start, end,
      [&](sys_seconds from, sys_seconds to) { return queryMqttLogListOnePage(sn, cmdType, from, to); },
      [] { sleepFor(kMqttPagePause); });
}

}  // namespace vorra_pro
