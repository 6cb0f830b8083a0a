/*
 * Computes shutdown figures from per-day documents and shapes them for a dashboard. A request
 * first reads the cache generation, then the dashboard date, then a week and a year of counts, and
 * finally cuts these into one column per series. Week and year use the cache only when the
 * requested day falls on the dashboard date or in its year; otherwise they are summed from the
 * store. Failed cache reads fall back to the store, and failed cache writes are ignored.
 */
#include "services/shutdown_statistics.hpp"

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "repositories/shutdown_statistics_facade.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace services {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr size_t kWeekDays = 7;
constexpr size_t kMonths = 12;

// Starting from zeros is what makes a day or month without documents count 0.
domain::ShutdownSeries Zeros(size_t n) {
  return {std::vector<uint64_t>(n), std::vector<uint64_t>(n), std::vector<uint64_t>(n)};
}

// Does no bounds check: the caller must keep `i` inside the series. Counts are added, so several
// documents for one slot sum up.
void Add(domain::ShutdownSeries& s, size_t i, const domain::ShutdownCount& c) {
  s.ALL[i] += c.ALL;
  s.US[i] += c.US;
  s.AU[i] += c.AU;
}

std::string DayText(sys_days d) {
  return timeutil::FormatDay(std::chrono::sys_seconds(d));
}

// The year of a day text; nullopt when the text is no day.
std::optional<int> YearOf(const std::string& day) {
  auto d = timeutil::ParseDay(day);
  if (!d) return std::nullopt;
  return static_cast<int>(year_month_day(*d).year());
}

// Builds one series' column; `member` picks the same list from both week and year. Needs 7 week
// entries and a zero-based `month` below 12.
domain::ShutdownStatisticsDayItem Column(const domain::ShutdownSeries& week,
                                         const domain::ShutdownSeries& year,
                                         std::vector<uint64_t> domain::ShutdownSeries::*member,
                                         size_t month) {
  const auto& w = week.*member;
  const auto& y = year.*member;
  domain::ShutdownStatisticsDayItem item;
  item.count = w[6];
  // Converted to signed before subtracting: 3 after 5 gives -2, where unsigned arithmetic would
  // wrap to a huge number.
  item.growth = static_cast<int64_t>(w[6]) - static_cast<int64_t>(w[5]);
  item.weekly = w;
  item.monthCount = y[month];
  item.year = y;
  return item;
}

}  // namespace

// Uses the steady clock, so setting the system time does not shift the limit. It is checked
// between reads and does not interrupt one that is running.
Status Deadline::Check() const {
  if (std::chrono::steady_clock::now() >= end_) return Fail("context deadline exceeded");
  return {};
}

CacheGeneration currentCacheGeneration() {
  auto g = repositories::GetDashboardGeneration();
  if (!g) return std::nullopt;
  return std::move(*g);
}

// The date is written back only when a generation was read, and that generation goes along with
// the write.
Result<std::string> getDashboardDate(const CacheGeneration& generation) {
  if (auto cached = repositories::GetDashboardDate(); cached) return *cached;
  auto latest = repositories::GetLatestStatisticsShutdown();
  if (!latest) return std::unexpected(latest.error());
  // A failed cache write only costs the next request a store read.
  if (generation) (void)repositories::SetDashboardDate(latest->Date, *generation);
  return latest->Date;
}

Result<domain::ShutdownSeries> handleWeeklyData(const std::string& day) {
  auto last = timeutil::ParseDay(day);
  if (!last) {
    logger::Log().Error("handleWeeklyData日期格式错误", {logger::String("date", day)});
    return std::unexpected(last.error());
  }
  // Both ends count, so the range starts six days before `day`.
  auto docs = repositories::GetStatisticsShutdownByDateRange(DayText(*last - days(kWeekDays - 1)), day);
  if (!docs) {
    logger::Log().Error("GetStatisticsShutdownByDateRange error.", {logger::Err(docs.error())});
    return std::unexpected(docs.error());
  }
  domain::ShutdownSeries week = Zeros(kWeekDays);
  for (const auto& doc : *docs) {
    auto d = timeutil::ParseDay(doc.Date);
    // One document with an unreadable date fails the whole week instead of being left out of the
    // sums.
    if (!d) {
      logger::Log().Error("handleWeeklyData日期格式错误", {logger::String("date", doc.Date)});
      return std::unexpected(d.error());
    }
    // Calendar days, not elapsed hours: a 23- or 25-hour day in the server's zone still counts as one.
    const int64_t back = (*last - *d).count();
    // For a week ending on the 10th, a document of the 8th is 2 days back and lands at 7 - 1 - 2 =
    // 4; the 10th itself lands at 6.
    const int64_t index = static_cast<int64_t>(kWeekDays) - 1 - back;
    // Add does not check its index, so a document outside the seven days has to be dropped here.
    if (index < 0 || index >= static_cast<int64_t>(kWeekDays)) continue;
    Add(week, static_cast<size_t>(index), doc.Count);
  }
  return week;
}

// Makes one range query per month and checks the deadline before each, so a slow store ends the
// loop early with an error and no partial year is returned.
Result<domain::ShutdownSeries> handleYearlyData(int year, const Deadline& deadline) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The current year is taken in the server's local zone, which matters around New Year.
  const int current = static_cast<int>(timeutil::CivilDay(now, timeutil::Local()).year());
  if (year < 2000 || year > current + 1)
    return Fail(fmt::format("handleYearlyData年份不正确 year = {}", year));
  domain::ShutdownSeries months = Zeros(kMonths);
  for (unsigned m = 1; m <= kMonths; ++m) {
    if (auto st = deadline.Check(); !st) return std::unexpected(st.error());
    const std::chrono::year y{year};
    const sys_days first{y / std::chrono::month{m} / 1};
    // `last` resolves to the month's real final day, so February ends on the 28th or 29th as the
    // year requires.
    const sys_days last{y / std::chrono::month{m} / std::chrono::last};
    auto docs = repositories::GetStatisticsShutdownByDateRange(DayText(first), DayText(last));
    if (!docs) {
      logger::Log().Error("GetStatisticsShutdownByDateRange error.", {logger::Err(docs.error())});
      return std::unexpected(docs.error());
    }
    // The queried range already fixes the month, so document dates are not parsed again; January
    // (m = 1) goes to index 0.
    for (const auto& doc : *docs) Add(months, m - 1, doc.Count);
  }
  return months;
}

Result<domain::ShutdownSeries> getDashboardWeekly(const std::string& day, const std::string& dashboardDate,
                                                  const CacheGeneration& generation) {
  // The cache calls take no day: the entry stands for the dashboard date alone, so any other day
  // must neither read nor write it. The texts are compared as they are.
  const bool current = day == dashboardDate;
  if (current)
    if (auto cached = repositories::GetDashboardWeekly(); cached) return *cached;
  auto week = handleWeeklyData(day);
  if (!week) return week;
  if (current && generation) (void)repositories::SetDashboardWeekly(*week, *generation);
  return week;
}

Result<domain::ShutdownSeries> getDashboardYearly(const std::string& day, const std::string& dashboardDate,
                                                  const CacheGeneration& generation) {
  // The 30 seconds start before the cache lookup, but are checked only while the months are being
  // summed.
  const Deadline deadline(std::chrono::seconds(30));
  auto year = YearOf(day);
  if (!year) return Fail("getDashboardYearly: invalid date " + day);
  // An unreadable dashboard date gives nullopt, which never equals the valid year: the year is
  // then computed and not cached.
  const bool current = year == YearOf(dashboardDate);
  if (current)
    if (auto cached = repositories::GetDashboardYearly(); cached) return *cached;
  auto months = handleYearlyData(*year, deadline);
  if (!months) return months;
  if (current && generation) (void)repositories::SetDashboardYearly(*months, *generation);
  return months;
}

Result<std::string> GetShutdownStatisticsDate() {
  return getDashboardDate(currentCacheGeneration());
}

// Any failing part fails the whole answer. `day` need not be the dashboard date; that date only
// decides whether the cache applies.
Result<domain::ShutdownDashboardInfo> GetShutdownStatistics(const std::string& day) {
  // Before the dashboard date: a date read from an older generation must not decide what is cached.
  const CacheGeneration generation = currentCacheGeneration();
  auto dashboardDate = getDashboardDate(generation);
  if (!dashboardDate) return std::unexpected(dashboardDate.error());
  auto week = getDashboardWeekly(day, *dashboardDate, generation);
  if (!week) return std::unexpected(week.error());
  auto year = getDashboardYearly(day, *dashboardDate, generation);
  if (!year) return std::unexpected(year.error());
  auto d = timeutil::ParseDay(day);
  if (!d) return std::unexpected(d.error());
  // Turns the calendar month into an index of the year series: March, month 3, becomes 2.
  const size_t month = static_cast<unsigned>(year_month_day(*d).month()) - 1;
  using S = domain::ShutdownSeries;
  return domain::ShutdownDashboardInfo{day, Column(*week, *year, &S::ALL, month),
                                       Column(*week, *year, &S::US, month),
                                       Column(*week, *year, &S::AU, month)};
}

// Only the fallback date can come from the cache; the document is read from the store facade on
// each call. An empty optional in the result means that the document exists but holds no site map.
Result<std::optional<domain::ShutdownSiteMap>> GetShutdownInfoMap(const std::optional<std::string>& day) {
  std::string date;
  if (day) {
    date = *day;
  } else {
    auto dashboardDate = getDashboardDate(currentCacheGeneration());
    if (!dashboardDate) return std::unexpected(dashboardDate.error());
    date = std::move(*dashboardDate);
  }
  auto doc = repositories::GetStatisticsShutdown(date);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->SiteMap);
}

}  // namespace services
