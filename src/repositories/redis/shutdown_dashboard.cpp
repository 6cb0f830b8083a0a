/*
 * Reads and writes the cached dashboard date and series as JSON in Redis. Reads check the form of
 * what they find, so callers can index a series without checking it again. Writes pass through one
 * guarded helper that compares the caller's generation with the stored one, and the deletion
 * changes that generation.
 */
#include "repositories/redis/shutdown_dashboard.hpp"

#include "cache/redisx/redisx.hpp"

namespace redis {

namespace {

// A cached series must have the array lengths the dashboard indexes into.
Result<domain::ShutdownSeries> GetSeries(std::string_view key, size_t length) {
  boost::json::value v;
  if (auto st = redisx::GetJSON(key, &v); !st) return std::unexpected(st.error());
  auto read = jsonfields::FromValue<domain::ShutdownSeries>(v, "decode " + std::string(key));
  if (!read) return std::unexpected(read.error());
  auto& s = *read;
  // All three arrays must match: a weekly series whose AU holds 6 values is an error, even when
  // ALL and US hold 7.
  if (s.ALL.size() != length || s.US.size() != length || s.AU.size() != length)
    return Fail(std::string("decode ") + std::string(key) + ": wrong array length");
  return s;
}

Status SetIfCurrent(std::string_view key, const boost::json::value& value, std::chrono::hours ttl,
                    const std::string& generation) {
  // Only a failed call is passed on. A result dropped for its old generation looks like success,
  // so callers cannot tell from the status that the cache was filled.
  auto written = redisx::SetJSONIfGuard(key, value, ttl, kDashboardGenerationKey, generation);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

Result<std::string> GetDashboardGeneration() {
  return redisx::GetOrEmpty(kDashboardGenerationKey);
}

Result<std::string> GetDashboardDate() {
  boost::json::value v;
  if (auto st = redisx::GetJSON(kDashboardDateKey, &v); !st) return std::unexpected(st.error());
  if (!v.is_string()) return Fail("decode dashboard date: not a string");
  return std::string(v.get_string());
}

Status SetDashboardDate(const std::string& date, const std::string& generation) {
  return SetIfCurrent(kDashboardDateKey, boost::json::value(date), kDashboardDateTTL, generation);
}

Result<domain::ShutdownSeries> GetDashboardWeekly() {
  return GetSeries(kDashboardWeeklyKey, 7);
}

Status SetDashboardWeekly(const domain::ShutdownSeries& weekly, const std::string& generation) {
  return SetIfCurrent(kDashboardWeeklyKey, jsonfields::Write(weekly), kDashboardWeeklyTTL, generation);
}

Result<domain::ShutdownSeries> GetDashboardYearly() {
  return GetSeries(kDashboardYearlyKey, 12);
}

Status SetDashboardYearly(const domain::ShutdownSeries& yearly, const std::string& generation) {
  return SetIfCurrent(kDashboardYearlyKey, jsonfields::Write(yearly), kDashboardYearlyTTL, generation);
}

Status DeleteDashboardCaches() {
  // INCR counts a missing key as 0, so the first deletion moves the generation from "" to "1" and
  // a writer still holding "" is refused. If the DEL ran on its own before the INCR, such a writer
  // could put old figures back in between.
  return redisx::Transaction({{"INCR", std::string(kDashboardGenerationKey)},
                              {"DEL", std::string(kDashboardDateKey), std::string(kDashboardWeeklyKey),
                               std::string(kDashboardYearlyKey)}});
}

}  // namespace redis
