/*
 * Collects a device's alarm snapshots for one day by requesting page after page until the reported
 * total is covered. Any failed page fails the whole query, so a caller does not get a partial
 * list.
 */
#include "repositories/api/vorra_pro/file_query.hpp"
#include "repositories/api/vorra_pro/unmarshal.hpp"

namespace vorra_pro {

Result<std::vector<dto::AlarmSnapshotInfo>> QueryAlarmSnapshotInfo(const std::string& sn,
                                                                   const std::string& logDay) {
  constexpr std::string_view op = "QueryAlarmSnapshotInfo";
  std::vector<dto::AlarmSnapshotInfo> all;
  for (uint64_t page = 1;; ++page) {
    httpClient::Values params{{"logTime", {logDay}},
                              {"linkId", {sn}},
                              {"pageSize", {std::to_string(REQ_PAGE_SIZE)}},
                              {"pageNum", {std::to_string(page)}},
                              {"lang", {std::string(kLang)}}};
    auto res = VorraHttpGetUnmarshalPage<std::vector<dto::AlarmSnapshotInfo>>(
        EnergyUrl("/hes-gateway/manage/selectAlarmSnapshotList"), params);
    if (!res) return std::unexpected(Wrapped(op, res.error()));
    if (res->code != domain::kVorraCodeOk) return std::unexpected(QueryFailed(op, res->code, res->message));
    // Checked before the rows are kept, so an oversized result stops at the first page that
    // reports it.
    if (res->total > kAlarmSnapshotLimit) return Fail("[QueryAlarmSnapshotInfo] 数据超过10000条");
    if (const auto& rows = res->result; rows) all.insert(all.end(), rows->begin(), rows->end());
    // With 100 rows a page and a total of 250, page 3 ends the loop as 300 >= 250; a total of 0
    // ends it after page 1.
    if (page * REQ_PAGE_SIZE >= res->total) break;
  }
  return all;
}

}  // namespace vorra_pro
