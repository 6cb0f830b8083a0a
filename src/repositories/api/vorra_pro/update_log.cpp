/*
 * Fetches a site's system update orders, the details of one order and the site's Mirel updates.
 * Each query asks for page 1 only, with REQ_PAGE_SIZE rows, and ListOf turns the answer into a
 * plain list or an error carrying the query's name. A successful answer without a result counts as
 * an empty list.
 */
#include "repositories/api/vorra_pro/update_log.hpp"

#include "repositories/api/vorra_pro/unmarshal.hpp"

namespace vorra_pro {

Result<std::vector<dto::SystemUpdateRecordInfo>> QuerySystemUpdateLog(const std::string& sn) {
  httpClient::Values form{{"optType", {"1"}},
                          {"gatewayId", {sn}},
                          {"pageSize", {std::to_string(REQ_PAGE_SIZE)}},
                          {"pageNum", {"1"}}};
  using T = std::vector<dto::SystemUpdateRecordInfo>;
  return ListOf<dto::SystemUpdateRecordInfo>(
      "QuerySystemUpdateLog",
      VorraHttpPostUnmarshal<T>(EnergyUrl("/hes-gateway/manage/selectIotFirmwareOrderList"), form));
}

// Keyed by the order alone: no site serial goes with the request.
Result<std::vector<dto::SystemUpdateDetailInfo>> QuerySystemUpdateLogDetail(int64_t orderId) {
  httpClient::Values form{{"optType", {"1"}},
                          {"orderId", {std::to_string(orderId)}},
                          {"pageSize", {std::to_string(REQ_PAGE_SIZE)}},
                          {"pageNum", {"1"}}};
  using T = std::vector<dto::SystemUpdateDetailInfo>;
  return ListOf<dto::SystemUpdateDetailInfo>(
      "QuerySystemUpdateLogDetail",
      VorraHttpPostUnmarshal<T>(EnergyUrl("/hes-gateway/manage/selectIotFirmwareOrderDetailList"), form));
}

// Unlike the two queries above, this one is a GET answered in the page envelope, and it sends
// lang.
Result<std::vector<dto::MirelUpdateRecordInfo>> QueryMirelUpdateLog(const std::string& sn) {
  httpClient::Values params{{"gatewayId", {sn}},
                            {"pageSize", {std::to_string(REQ_PAGE_SIZE)}},
                            {"pageNum", {"1"}},
                            {"lang", {std::string(kLang)}}};
  using T = std::vector<dto::MirelUpdateRecordInfo>;
  return ListOf<dto::MirelUpdateRecordInfo>(
      "QueryMirelUpdateLog",
      VorraHttpGetUnmarshalPage<T>(EnergyUrl("/hes-gateway/manage/listMirelFirmwareOrder"), params));
}

}  // namespace vorra_pro
