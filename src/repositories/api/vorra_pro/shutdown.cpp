/*
 * Collects a day's shutdown records for one country or for all, asking for pages from 1 upward
 * until the reported total is covered. A failing page ends the query with an error, so the caller
 * never gets the records of an interrupted walk.
 */
#include "repositories/api/vorra_pro/shutdown.hpp"

#include "repositories/api/vorra_pro/unmarshal.hpp"

namespace vorra_pro {
namespace {

Result<domain::VorraResponseB<ShutdownListData>> querySiteShutdownListOnePage(const std::string& date,
                                                                              int64_t country,
                                                                              uint64_t page) {
  // For all countries countryId is sent as an empty string, not left out.
  httpClient::Values params{{"countryId", {country > 0 ? std::to_string(country) : std::string()}},
                            {"date", {date}},
                            {"timeType", {"1"}},
                            {"pageSize", {std::to_string(REQ_PAGE_SIZE)}},
                            {"pageNum", {std::to_string(page)}},
                            {"lang", {std::string(kLang)}}};
  return VorraHttpGetUnmarshalB<ShutdownListData>(EnergyUrl("/api-inspect/fault/listShutdownGateway"),
                                                  params);
}

}  // namespace

Result<std::vector<ShutdownRecord>> QuerySiteShutdownList(const std::string& date, int64_t country) {
  std::vector<ShutdownRecord> all;
  for (uint64_t page = 1;; ++page) {
    auto res = querySiteShutdownListOnePage(date, country, page);
    if (!res) return std::unexpected(res.error());
    // A page without data is a refused answer: an empty list here would read as "nobody shut down".
    if (!res->data) return std::unexpected(QueryFailed("QuerySiteShutdownList", res->code, res->msg));
    auto& records = res->data.value().records;
    all.insert(all.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    int64_t total = res->data.value().total;
    // With a total of 2500 and 1000 records a page, pages 1 and 2 go on and page 3 stops, since
    // 3000 covers 2500. The total is read afresh from each page; zero or less stops at once.
    if (total <= 0 || page * REQ_PAGE_SIZE >= static_cast<uint64_t>(total)) break;
  }
  return all;
}

}  // namespace vorra_pro
