#pragma once
// The fleet's list of sites that shut down on a day, walked page by page.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/json_fields.hpp"

namespace vorra_pro {

struct ShutdownRecord {
  std::string gatewayId;
  int64_t shutdownType = 0;
  std::string country;
  std::string province;
  std::string activeTime;
  std::string deviceTime;

  VT_JSON_FIELDS(ShutdownRecord, gatewayId, shutdownType, country, province, activeTime, deviceTime)
};

struct ShutdownListData {
  int64_t current = 0;
  int64_t pages = 0;
  int64_t size = 0;
  int64_t total = 0;  // matching records on all pages
  std::vector<ShutdownRecord> records;

  VT_JSON_FIELDS(ShutdownListData, current, pages, size, total, records)
};

// `date` is sent unchanged; a country of 0 (or less) asks for all countries.
Result<std::vector<ShutdownRecord>> QuerySiteShutdownList(const std::string& date, int64_t country);

}  // namespace vorra_pro
