/*
 * Sends the queries about whole sites and hands back the decoded envelope unchanged. Each query
 * fills its parameters, lets the unmarshal helpers send, decode and repeat after a 401, and turns
 * a code other than kVorraCodeOk into an error naming the query. Request and decoding errors pass
 * through as they are, without that name.
 */
#include "repositories/api/vorra_pro/site.hpp"

#include <fmt/format.h>

#include "repositories/api/vorra_pro/unmarshal.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace vorra_pro {
namespace {

// No items give an empty string; "a" and "b" with "," give "a,b".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

}  // namespace

Result<domain::VorraResponse<std::vector<dto::SiteBaseInfo>>> QuerySiteBaseInfoList(
    const std::vector<std::string>& serials, uint64_t pageSize, uint64_t pageNum) {
  // The serials travel in one comma-separated field, and nothing escapes a comma inside a serial;
  // an empty list sends an empty field.
  httpClient::Values form{{"serials", {Join(serials, ",")}},
                          {"pageSize", {std::to_string(pageSize)}},
                          {"pageNum", {std::to_string(pageNum)}},
                          {"lang", {std::string(kLang)}}};
  auto res = VorraHttpPostUnmarshal<std::vector<dto::SiteBaseInfo>>(
      EnergyUrl("/hes-gateway/manage/selectIotFirmwareGatewayList"), form);
  if (!res) return res;
  // A 401 that outlasts the repeat also ends here as an error, so a returned envelope always
  // carries the success code.
  if (res->code != domain::kVorraCodeOk)
    return std::unexpected(QueryFailed("QuerySiteBaseInfoList", res->code, res->message));
  return res;
}

Result<domain::VorraPageResponse<std::vector<dto::SiteInfo>>> QuerySiteInfoList(
    const std::optional<std::string>& serial, uint64_t pageSize, uint64_t pageNum) {
  httpClient::Values params{{"searchFlag", {"0"}},
                            {"pageSize", {std::to_string(pageSize)}},
                            {"pageNum", {std::to_string(pageNum)}},
                            {"lang", {std::string(kLang)}}};
  // Without a serial the search key is left out, not sent empty.
  if (serial) params["search"] = {*serial};
  auto res = VorraHttpGetUnmarshalPage<std::vector<dto::SiteInfo>>(
      EnergyUrl("/hes-gateway/manage/selectIotGatewayList"), params);
  if (!res) return res;
  if (res->code != domain::kVorraCodeOk)
    return std::unexpected(QueryFailed("QuerySiteInfoList", res->code, res->message));
  return res;
}

Result<domain::VorraResponse<dto::SiteModeInfo>> QuerySiteModeInfo(const std::string& sn) {
  httpClient::Values form{{"gatewayId", {sn}}, {"showType", {"1"}}, {"lang", {std::string(kLang)}}};
  auto res = VorraHttpPostUnmarshal<dto::SiteModeInfo>(
      EnergyUrl("/hes-gateway/manage/tou/getGatewayTouListV2"), form);
  if (!res) return res;
  if (res->code != domain::kVorraCodeOk)
    return std::unexpected(QueryFailed("QuerySiteModeInfo", res->code, res->message));
  return res;
}

Result<domain::VorraResponseA<dto::SitePowerFlow>> QuerySitePowerFlow(const std::string& sn,
                                                                      std::chrono::sys_seconds day) {
  // Only the day of the instant is sent, so 00:10 and 23:50 of one UTC day make the same request.
  httpClient::Values params{{"gatewayId", {sn}}, {"dayTime", {timeutil::FormatDay(day)}}};
  auto res = VorraHttpGetUnmarshalA<dto::SitePowerFlow>(EnergyUrl("/api-energy/power/getSarnexPowerByDayOld"),
                                                        params);
  if (!res) return res;
  // Built here rather than by QueryFailed: the text says "msg:", like this envelope's field, where
  // QueryFailed writes "message:".
  if (res->code != domain::kVorraCodeOk)
    return std::unexpected(
        Error(fmt::format("[QuerySitePowerFlow] 查询失败 code: {}, msg: {}", res->code, res->msg)));
  return res;
}

Result<domain::VorraPageResponse<std::vector<dto::SiteAlarmList>>> QuerySiteAlarmList(const std::string& sn) {
  // No page size or number is sent, so how many alarms one answer holds is left to the platform.
  httpClient::Values params{{"gatewayId", {sn}}, {"lang", {std::string(kLang)}}};
  auto res = VorraHttpGetUnmarshalPage<std::vector<dto::SiteAlarmList>>(
      EnergyUrl("/hes-gateway/manage/getEquipmentAlarm"), params);
  if (!res) return res;
  if (res->code != domain::kVorraCodeOk)
    return std::unexpected(QueryFailed("QuerySiteAlarmList", res->code, res->message));
  return res;
}

}  // namespace vorra_pro
