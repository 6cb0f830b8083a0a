#include "repositories/redis/shutdown_dashboard.hpp"

#include "cache/redisx/redisx.hpp"

namespace redis {

namespace {

// A cached series must have the array lengths the dashboard indexes into.
Result<domain::ShutdownSeries> GetSeries(std::string_view key, size_t length) {
  boost::json::value v;
  if (auto st = redisx::GetJSON(key, &v); !st) return std::unexpected(st.error());
  domain::ShutdownSeries s;
  try {
    jsonfields::Read(v, s);
  } catch (const std::exception& e) {
    return Fail(std::string("decode ") + std::string(key) + ": " + e.what());
  }
  if (s.ALL.size() != length || s.US.size() != length || s.AU.size() != length)
    return Fail(std::string("decode ") + std::string(key) + ": wrong array length");
  return s;
}

}  // namespace

Result<std::string> GetDashboardDate() {
  boost::json::value v;
  if (auto st = redisx::GetJSON(kDashboardDateKey, &v); !st) return std::unexpected(st.error());
  if (!v.is_string()) return Fail("decode dashboard date: not a string");
  return std::string(v.get_string());
}

Status SetDashboardDate(const std::string& date) {
  return redisx::SetJSON(kDashboardDateKey, boost::json::value(date), kDashboardDateTTL);
}

Result<domain::ShutdownSeries> GetDashboardWeekly() {
  return GetSeries(kDashboardWeeklyKey, 7);
}

Status SetDashboardWeekly(const domain::ShutdownSeries& weekly) {
  return redisx::SetJSON(kDashboardWeeklyKey, jsonfields::Write(weekly), kDashboardWeeklyTTL);
}

Result<domain::ShutdownSeries> GetDashboardYearly() {
  return GetSeries(kDashboardYearlyKey, 12);
}

Status SetDashboardYearly(const domain::ShutdownSeries& yearly) {
  return redisx::SetJSON(kDashboardYearlyKey, jsonfields::Write(yearly), kDashboardYearlyTTL);
}

Status DeleteDashboardCaches() {
  return redisx::Del(
      {std::string(kDashboardDateKey), std::string(kDashboardWeeklyKey), std::string(kDashboardYearlyKey)});
}

}  // namespace redis
