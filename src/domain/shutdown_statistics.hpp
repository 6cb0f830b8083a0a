#pragma once
// Shutdown statistics: the per-day "StatisticsShutdown" document and the dashboard figures built over
// those documents.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/error.hpp"
#include "domain/json_fields.hpp"
#include "domain/object_id.hpp"

namespace domain {

// ShutdownStatisticsStatus
inline constexpr std::string_view ShutdownStatusComplete = "complete";
inline constexpr std::string_view ShutdownStatusError = "error";

// The all / United States / Australia triple: counts of one day, or arrays of 7 days or of 12 months.
template <class T>
struct ShutdownStatisticsArea {
  T ALL{};
  T US{};
  T AU{};

  static constexpr auto JsonFields() {
    using S = ShutdownStatisticsArea;
    using jsonfields::F;
    return std::tuple{F("all", &S::ALL), F("us", &S::US), F("au", &S::AU)};
  }
  bool operator==(const ShutdownStatisticsArea&) const = default;
};

using ShutdownCount = ShutdownStatisticsArea<uint64_t>;
using ShutdownSeries = ShutdownStatisticsArea<std::vector<uint64_t>>;

struct ShutdownTimePointInfo {
  std::string time;  // the record's device time, as the platform wrote it
  int64_t type = 0;

  VT_JSON_FIELDS(ShutdownTimePointInfo, time, type)
  bool operator==(const ShutdownTimePointInfo&) const = default;
};

// One counted site of a day.
struct ShutdownStatisticsInfo {
  std::optional<ObjectId> siteAnalysisId;  // null when the automatic analysis could not be started
  std::vector<ShutdownTimePointInfo> shutdownTimeList;

  VT_JSON_FIELDS(ShutdownStatisticsInfo, siteAnalysisId, shutdownTimeList)
  bool operator==(const ShutdownStatisticsInfo&) const = default;
};

using ShutdownSiteMap = std::map<std::string, ShutdownStatisticsInfo>;

struct ShutdownStatisticsItem {
  ObjectId Id;  // the store's; zero before the first store
  std::string Date;
  std::string Status;
  ShutdownCount Count;
  std::optional<ShutdownSiteMap> SiteMap;  // absent (null) on a document of status "error"
};

// One column of the dashboard answer ("dayTotal", "usTotal", "auTotal").
struct ShutdownStatisticsDayItem {
  uint64_t count = 0;
  int64_t growth = 0;  // signed: fewer shutdowns than the day before is a negative growth
  std::vector<uint64_t> weekly;
  uint64_t monthCount = 0;
  std::vector<uint64_t> year;

  VT_JSON_FIELDS(ShutdownStatisticsDayItem, count, growth, weekly, monthCount, year)
};

// The dashboard answer of one day.
struct ShutdownDashboardInfo {
  std::string date;
  ShutdownStatisticsDayItem dayTotal;
  ShutdownStatisticsDayItem usTotal;
  ShutdownStatisticsDayItem auTotal;

  VT_JSON_FIELDS(ShutdownDashboardInfo, date, dayTotal, usTotal, auTotal)
};

// ---- JSON forms ---------------------------------------------------------------------------------------

// The site map keyed by site SN; an absent map is null. Ids are hex strings here; the store's form is
// built by the repository.
inline boost::json::value ToJson(const std::optional<ShutdownSiteMap>& m) {
  if (!m) return nullptr;
  boost::json::object o;
  o.reserve(m->size());
  for (const auto& [sn, info] : *m) o[sn] = jsonfields::Write(info);
  return o;
}

// Reads a site map of either form (ids as hex strings or {"$oid": ...}).
inline Result<std::optional<ShutdownSiteMap>> SiteMapFromJson(const boost::json::value& v) {
  if (v.is_null()) return std::optional<ShutdownSiteMap>{};
  const auto* o = v.if_object();
  if (o == nullptr) return Fail("decode siteMap: not an object");
  ShutdownSiteMap m;
  try {
    for (const auto& kv : *o) jsonfields::Read(kv.value(), m[std::string(kv.key())]);
  } catch (const std::exception& e) {
    return Fail(std::string("decode siteMap: ") + e.what());
  }
  return std::optional<ShutdownSiteMap>(std::move(m));
}

}  // namespace domain
