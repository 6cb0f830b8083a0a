// Shutdown statistics: the counting rules, what is stored and when the dashboard caches go, the automatic
// analyses, and the week and year figures of the dashboard (stores and platform replaced).
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/redisx/redisx.hpp"
#include "jobs/shutdown_statistics.hpp"
#include "repositories/shutdown_statistics_facade.hpp"
#include "repositories/site_analysis_facade.hpp"
#include "services/shutdown_statistics.hpp"
#include "support/override.hpp"
#include "support/test_env.hpp"

namespace {

using domain::ObjectId;
using domain::ShutdownCount;
using domain::ShutdownStatisticsItem;
using testenv::ScopedOverride;
using vorra_pro::ShutdownRecord;

const std::string kDay = "2024-05-01";

// Pads n to two digits behind 22 zeros, which makes the 24 hex digits of an ObjectId: 7 ends in
// "07" and 42 in "42". Keep n from 0 to 99, since a third digit would make the text too long.
ObjectId Id(int n) {
  auto id = ObjectId::FromHex(std::string(22, '0') + (n < 10 ? "0" : "") + std::to_string(n));
  return *id;
}

// The parameters put the device time before the activation time, while the record holds them the
// other way round. The default activation lies before the device times used here, so a record
// counts unless a test sets a later one.
ShutdownRecord Rec(std::string sn, std::string country, std::string device,
                   std::string active = "2024-01-01 00:00:00", int64_t type = 1) {
  return {std::move(sn), type, std::move(country), "", std::move(active), std::move(device)};
}

// An analysis function that answers ids 1, 2, ... per call, failing the calls listed in `failing`.
struct FakeAnalysis {
  std::vector<std::string> calls;
  // Numbers of the calls that fail, counted from 1: {1} fails the first call only.
  std::vector<size_t> failing;
  // The returned function holds a pointer to this object, so the object must outlive it.
  jobs::ShutdownAnalysisFunc fn() {
    return [this](const std::string& sn, const std::string&) -> Result<ObjectId> {
      // Noted before the failure check, so a failed call is listed too and uses up its number:
      // when call 1 fails, call 2 answers Id(2).
      calls.push_back(sn);
      if (std::ranges::find(failing, calls.size()) != failing.end()) return Fail("platform busy");
      return Id(static_cast<int>(calls.size()));
    };
  }
};

// Checks the counting function alone; it gets the records and the analysis start as arguments, so
// no store is involved.
TEST(StatisticsShutdownCount, CountsEachSiteOnceByExactCountry) {
  struct Case {
    const char* name;
    std::vector<ShutdownRecord> records;
    std::vector<size_t> failingCalls;
    ShutdownCount want;
    // The serials in the order in which an analysis was asked for; a repeated serial means a
    // second attempt.
    std::vector<std::string> wantCalls;
  };
  // Counts are written as all, US, AU. In the third case four sites give {4, 0, 1}: "美国 " with its
  // trailing blank is not the US name, "中国" and a missing country have no count of their own, and
  // "澳大利亚" is the one AU site. In the fourth, site A is left out completely, without even an
  // analysis, because its device time lies before its activation.
  const std::vector<Case> cases = {
      {"none", {}, {}, {0, 0, 0}, {}},
      {"one US site three times",
       {Rec("A", "美国", "2024-05-01 01:00:00"), Rec("A", "美国", "2024-05-01 02:00:00"),
        Rec("A", "美国", "2024-05-01 03:00:00")},
       {},
       {1, 1, 0},
       {"A"}},
      {"other names and trailing blanks count only in all",
       {Rec("A", "美国 ", "2024-05-01 01:00:00"), Rec("B", "中国", "2024-05-01 01:00:00"),
        Rec("C", "澳大利亚", "2024-05-01 01:00:00"), Rec("D", "", "2024-05-01 01:00:00")},
       {},
       {4, 0, 1},
       {"A", "B", "C", "D"}},
      {"device time before activation skipped, equal counted",
       {Rec("A", "美国", "2024-05-01 08:00:00", "2024-05-02 09:00:00"),
        Rec("B", "澳大利亚", "2024-05-01 08:00:00", "2024-05-01 08:00:00")},
       {},
       {1, 0, 1},
       {"B"}},
      // The site is counted once though its analysis failed to start at the first record; the start is
      // tried again at the next record and the id then kept.
      {"failed analysis start retried, site counted once",
       {Rec("A", "美国", "2024-05-01 01:00:00"), Rec("A", "美国", "2024-05-01 02:00:00"),
        Rec("A", "美国", "2024-05-01 03:00:00")},
       {1},
       {1, 1, 0},
       {"A", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnalysis analysis{.calls = {}, .failing = c.failingCalls};
    auto item = jobs::statisticsShutdown(kDay, c.records, analysis.fn());
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->Status, "complete");
    EXPECT_EQ(item->Date, kDay);
    EXPECT_EQ(item->Count, c.want);
    EXPECT_EQ(analysis.calls, c.wantCalls);
    ASSERT_TRUE(item->SiteMap);
    // The map holds one entry per counted site, so skipped records must not leave an entry behind.
    EXPECT_EQ(item->SiteMap->size(), c.want.ALL);
  }
}

// The three records arrive in the order 03:00, 01:00, 02:00 with types 3, 1, 2, so a sort by time
// or by type would show in the result.
TEST(StatisticsShutdownCount, SiteMapKeepsListOrderAndTheFirstStartedAnalysis) {
  FakeAnalysis analysis{.calls = {}, .failing = {1}};
  auto item = jobs::statisticsShutdown(kDay,
                                       {Rec("A", "美国", "2024-05-01 03:00:00", "2024-01-01 00:00:00", 3),
                                        Rec("A", "美国", "2024-05-01 01:00:00", "2024-01-01 00:00:00", 1),
                                        Rec("A", "美国", "2024-05-01 02:00:00", "2024-01-01 00:00:00", 2)},
                                       analysis.fn());
  ASSERT_TRUE(item);
  const auto& info = item->SiteMap->at("A");
  // Call 1 failed at the first record and call 2 answered at the second; the third record must not
  // replace that id.
  EXPECT_EQ(info.siteAnalysisId, Id(2));
  const std::vector<domain::ShutdownTimePointInfo> want = {
      {"2024-05-01 03:00:00", 3}, {"2024-05-01 01:00:00", 1}, {"2024-05-01 02:00:00", 2}};
  EXPECT_EQ(info.shutdownTimeList, want);
}

// The activation time in the first record and the device time in the second are each in a wrong
// format. Both must give an error instead of being skipped like a record from before activation.
TEST(StatisticsShutdownCount, UnreadableTimesFail) {
  FakeAnalysis analysis;
  EXPECT_FALSE(
      jobs::statisticsShutdown(kDay, {Rec("A", "美国", "2024-05-01 01:00:00", "2024/05/01")}, analysis.fn()));
  EXPECT_FALSE(jobs::statisticsShutdown(kDay, {Rec("A", "美国", "2024-05-01T01:00:00")}, analysis.fn()));
}

// Records what the day's store and the cache deletion were asked to do, in order.
struct StoreLog {
  // The insert and the cache deletion write to one list, so their order can be checked and not
  // only that both happened.
  std::vector<std::string> ops;
  std::vector<ShutdownStatisticsItem> stored;
  // Makes the replaced insert fail after it has noted the attempt.
  bool failInsert = false;
};

// Fixture for the function that counts a day and stores it, with the insert and the cache deletion
// replaced by notes in `log`.
class StatisticsShutdownStore : public ::testing::Test {
 protected:
  StoreLog log;
  ScopedOverride<decltype(repositories::InsertStatisticsShutdown)> insert{
      repositories::InsertStatisticsShutdown, [this](const ShutdownStatisticsItem& item) -> Status {
        // Noted before the failure check: a failed insert appears in `ops` but leaves nothing in
        // `stored`.
        log.ops.push_back("insert");
        if (log.failInsert) return Fail("write timeout");
        log.stored.push_back(item);
        return {};
      }};
  ScopedOverride<decltype(repositories::DeleteDashboardCaches)> drop{repositories::DeleteDashboardCaches,
                                                                     [this]() -> Status {
                                                                       log.ops.push_back("drop caches");
                                                                       return {};
                                                                     }};
  FakeAnalysis analysis;
};

TEST_F(StatisticsShutdownStore, StoresTheDayThenDropsTheCaches) {
  ASSERT_TRUE(jobs::StatisticsShutdown(kDay, {Rec("A", "美国", "2024-05-01 01:00:00")}, analysis.fn()));
  // The order matters: if the caches went first, a dashboard request before the insert could fill
  // them again with the old figures.
  EXPECT_EQ(log.ops, (std::vector<std::string>{"insert", "drop caches"}));
  ASSERT_EQ(log.stored.size(), 1u);
  EXPECT_EQ(log.stored[0].Status, "complete");
  EXPECT_EQ(log.stored[0].Count, (ShutdownCount{1, 1, 0}));
}

TEST_F(StatisticsShutdownStore, FailedStoreIsAnErrorAndKeepsTheCaches) {
  log.failInsert = true;
  auto st = jobs::StatisticsShutdown(kDay, {Rec("A", "美国", "2024-05-01 01:00:00")}, analysis.fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write timeout");
  // Nothing new was stored, so the cached figures still match the store and stay.
  EXPECT_EQ(log.ops, std::vector<std::string>{"insert"});
}

// One unreadable record spoils the whole day: site A was fine, yet the stored document has zero
// counts and no site map. The caller gets the error as well.
TEST_F(StatisticsShutdownStore, UnreadableRecordStoresAnErrorDocument) {
  auto st = jobs::StatisticsShutdown(
      kDay, {Rec("A", "美国", "2024-05-01 01:00:00"), Rec("B", "美国", "2024-05-01 01:00:00", "2024/05/01")},
      analysis.fn());
  ASSERT_FALSE(st);
  ASSERT_EQ(log.stored.size(), 1u);
  EXPECT_EQ(log.stored[0].Status, "error");
  EXPECT_EQ(log.stored[0].Count, (ShutdownCount{0, 0, 0}));
  EXPECT_FALSE(log.stored[0].SiteMap);
  // The error document replaces what the dashboard may show for the day, so the caches are dropped
  // here too.
  EXPECT_EQ(log.ops, (std::vector<std::string>{"insert", "drop caches"}));
}

// The day must be a real calendar day in the padded form: "2024-5-1" lacks the zeros, and
// "2024-02-30" has the right form but does not exist. The refusal comes before any store or
// analysis call.
TEST_F(StatisticsShutdownStore, BadDayStoresNothing) {
  for (const char* day : {"2024-5-1", "2024/05/01", "", "2024-02-30"}) {
    EXPECT_FALSE(jobs::StatisticsShutdown(day, {}, analysis.fn())) << day;
  }
  EXPECT_TRUE(log.ops.empty());
  EXPECT_TRUE(analysis.calls.empty());
}

// Fixture for the start of a site's automatic analysis. Search, insert, queue and progress update
// are replaced; each notes its arguments, and the flags make single steps fail.
class AutomaticAnalysis : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> listed;  // site and day of each search
  std::vector<domain::SiteAnalysisConfigWrite> inserted;
  std::vector<domain::TaskSiteAnalysis> enqueued;
  std::vector<std::pair<std::string, ObjectId>> progressSet;
  // The analyses the search is to find; the replacement hands back the first. Empty means that
  // none exists yet.
  std::vector<ObjectId> existing;
  // The progress of the found analysis. It decides whether the analysis is reused as it stands or
  // queued again.
  std::string existingProgress = "complete";
  bool failList = false, failInsert = false, failEnqueue = false;

  ScopedOverride<decltype(repositories::FindAutoSiteAnalysis)> list{
      repositories::FindAutoSiteAnalysis,
      [this](const std::string& sn,
             const std::string& day) -> Result<std::optional<domain::SiteAnalysisInfo>> {
        // The search is noted before it may fail, as the other replacements here do, so a test can
        // tell a failed step from one that was not reached.
        listed.emplace_back(sn, day);
        if (failList) return Fail("list failed");
        if (existing.empty()) return std::optional<domain::SiteAnalysisInfo>();
        domain::SiteAnalysisInfo row;
        row.Id = existing.front();
        row.Progress = existingProgress;
        return std::optional<domain::SiteAnalysisInfo>(row);
      }};
  ScopedOverride<decltype(repositories::InsertSiteAnalysisConfig)> insert{
      repositories::InsertSiteAnalysisConfig,
      [this](bool autoTrigger, const domain::SiteAnalysisConfigWrite& w) -> Result<ObjectId> {
        // An analysis started by the statistics must be stored as an automatic one.
        EXPECT_TRUE(autoTrigger);
        inserted.push_back(w);
        if (failInsert) return Fail("insert failed");
        // New records get this fixed id, which the tests then look for in the queued task and in
        // the progress updates.
        return Id(42);
      }};
  ScopedOverride<decltype(repositories::EnqueueSiteAnalysisTask)> enqueue{
      repositories::EnqueueSiteAnalysisTask, [this](const domain::TaskSiteAnalysis& t) -> Status {
        enqueued.push_back(t);
        if (failEnqueue) return Fail("stream down");
        return {};
      }};
  ScopedOverride<decltype(repositories::UpdateSiteAnalysisResult)> progress{
      repositories::UpdateSiteAnalysisResult, [this](std::string_view p, const ObjectId& id) -> Status {
        progressSet.emplace_back(std::string(p), id);
        return {};
      }};
};

// A finished analysis of the same site and day is enough: the call returns its id and writes
// nothing.
TEST_F(AutomaticAnalysis, ReusesTheFirstFoundAnalysis) {
  existing = {Id(7), Id(8)};
  auto id = jobs::analysisShutdownSite("SN1", kDay);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, Id(7));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (std::pair<std::string, std::string>{"SN1", kDay}));
  EXPECT_TRUE(inserted.empty());
  EXPECT_TRUE(enqueued.empty());
  EXPECT_TRUE(progressSet.empty());
}

// A task that could not be queued must not leave its record "pending" for ever: the record ends in
// "error", and a recompute of the day queues a reused record in "error" again.
TEST_F(AutomaticAnalysis, AnalysisThatCouldNotBeQueuedEndsInErrorAndIsQueuedAgain) {
  failEnqueue = true;
  // A failed queueing is not an error for the caller, who still gets an id; the trouble is kept in
  // the record's progress.
  ASSERT_TRUE(jobs::analysisShutdownSite("SN1", kDay));
  ASSERT_EQ(enqueued.size(), 1u);
  EXPECT_EQ(progressSet, (std::vector<std::pair<std::string, ObjectId>>{{"error", Id(42)}}));

  progressSet.clear();
  enqueued.clear();
  failEnqueue = false;
  // Plays the recompute of the day: the search now finds the record that the first call left in
  // "error".
  existing = {Id(42)};
  existingProgress = "error";
  auto id = jobs::analysisShutdownSite("SN1", kDay);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, Id(42));
  EXPECT_EQ(inserted.size(), 1u);  // the first call's only
  ASSERT_EQ(enqueued.size(), 1u);
  EXPECT_EQ(enqueued[0].Id, Id(42).Hex());
  EXPECT_EQ(enqueued[0].TimePeriod, (std::vector<std::string>{kDay, kDay}));
  EXPECT_TRUE(enqueued[0].Options.EnableTimeline && enqueued[0].Options.EnableRuntime);
  // The record goes back to "pending" under its old id, so the second run is followed in the same
  // record.
  EXPECT_EQ(progressSet, (std::vector<std::pair<std::string, ObjectId>>{{"pending", Id(42)}}));
}

TEST_F(AutomaticAnalysis, CreatesAndEnqueuesOneWhenNoneExists) {
  auto id = jobs::analysisShutdownSite("SN1", kDay);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, Id(42));
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].Description, "Shutdown站点分析 2024-05-01");
  // The period is a start and an end day; for a single day both are the same.
  EXPECT_EQ(inserted[0].TimePeriod, (std::vector<std::string>{kDay, kDay}));
  EXPECT_TRUE(inserted[0].Options.EnableTimeline && inserted[0].Options.EnableRuntime);
  EXPECT_EQ(inserted[0].User, "");
  ASSERT_EQ(enqueued.size(), 1u);
  // The task carries the id of the stored record as hex text, which ties the queued work to that
  // record.
  EXPECT_EQ(enqueued[0].Id, Id(42).Hex());
  EXPECT_EQ(enqueued[0].Sn, "SN1");
  EXPECT_EQ(enqueued[0].TimePeriod, (std::vector<std::string>{kDay, kDay}));
}

// Each failed step ends the call before the next one: no insert after a failed search, no task
// after a failed insert. This differs from a failed queueing, which still returns the id.
TEST_F(AutomaticAnalysis, StoreFailuresAreReturned) {
  failList = true;
  EXPECT_FALSE(jobs::analysisShutdownSite("SN1", kDay));
  EXPECT_TRUE(inserted.empty());
  failList = false;
  failInsert = true;
  EXPECT_FALSE(jobs::analysisShutdownSite("SN1", kDay));
  EXPECT_TRUE(enqueued.empty());
}

// ---- the dashboard figures --------------------------------------------------------------------------

ShutdownStatisticsItem Doc(std::string date, uint64_t all, uint64_t us = 0, uint64_t au = 0) {
  ShutdownStatisticsItem d;
  d.Date = std::move(date);
  d.Status = "complete";
  // The count holds all, US and AU in this order. The parts default to zero, so a test may give
  // the total alone.
  d.Count = {all, us, au};
  return d;
}

// Fixture for the week and year figures. The day documents come from `docs`, and the store reads
// asked for are kept in `ranges`.
class Dashboard : public ::testing::Test {
 protected:
  std::vector<ShutdownStatisticsItem> docs;
  std::vector<std::pair<std::string, std::string>> ranges;
  ScopedOverride<decltype(repositories::GetStatisticsShutdownByDateRange)> byRange{
      repositories::GetStatisticsShutdownByDateRange,
      [this](const std::string& first,
             const std::string& last) -> Result<std::vector<ShutdownStatisticsItem>> {
        ranges.emplace_back(first, last);
        std::vector<ShutdownStatisticsItem> out;
        for (const auto& d : docs)
          if (d.Date >= first && d.Date <= last) out.push_back(d);
        // Compared as text, with both ends included: padded year-month-day dates sort as text in
        // calendar order.
        std::ranges::sort(out, {}, &ShutdownStatisticsItem::Date);
        return out;
      }};
};

// A week is the given day and the six before it, oldest first. For 2024-05-03 it starts at
// 2024-04-27, so the document of 05-01 lands at index 4 and that of 05-03 at index 6; days without
// a document count as 0. The summer and winter time cases would shift if days were reckoned as 24
// hours of local time.
TEST_F(Dashboard, WeekCountsCalendarDays) {
  struct Case {
    const char* name;
    std::vector<ShutdownStatisticsItem> docs;
    std::string day;
    std::vector<uint64_t> wantAll;
    std::string wantFirst;
  };
  const std::vector<Case> cases = {
      {"two days",
       {Doc("2024-05-01", 3), Doc("2024-05-03", 5)},
       "2024-05-03",
       {0, 0, 0, 0, 3, 0, 5},
       "2024-04-27"},
      {"year's turn",
       {Doc("2023-12-27", 9), Doc("2023-12-28", 1), Doc("2023-12-31", 2), Doc("2024-01-03", 4)},
       "2024-01-03",
       {1, 0, 0, 2, 0, 0, 4},
       "2023-12-28"},
      {"leap day",
       {Doc("2024-02-28", 1), Doc("2024-02-29", 2), Doc("2024-03-01", 3)},
       "2024-03-01",
       {0, 0, 0, 0, 1, 2, 3},
       "2024-02-24"},
      // The United States and Europe change to summer time inside these weeks.
      {"summer time US",
       {Doc("2024-03-09", 1), Doc("2024-03-10", 2), Doc("2024-03-11", 3)},
       "2024-03-12",
       {0, 0, 0, 1, 2, 3, 0},
       "2024-03-06"},
      {"winter time EU",
       {Doc("2024-10-26", 1), Doc("2024-10-27", 2), Doc("2024-10-28", 3)},
       "2024-10-28",
       {0, 0, 0, 0, 1, 2, 3},
       "2024-10-22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docs = c.docs;
    // The list is shared by the cases, so it must be emptied for the check below that one read
    // covers the whole week.
    ranges.clear();
    auto week = services::handleWeeklyData(c.day);
    ASSERT_TRUE(week) << week.error().message;
    EXPECT_EQ(week->ALL, c.wantAll);
    EXPECT_EQ(week->US, std::vector<uint64_t>(7));
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], (std::pair{c.wantFirst, c.day}));
  }
}

TEST_F(Dashboard, WeekFailsOnUnreadableDates) {
  EXPECT_FALSE(services::handleWeeklyData("2024-5-3"));
  // As text, "2024-05-0" lies after "2024-04-27" and before "2024-05-03", so the fake store
  // returns it and the failure must come from reading the date.
  docs = {Doc("2024-05-0", 1)};  // inside the text range, yet no day
  EXPECT_FALSE(services::handleWeeklyData("2024-05-03"));
}

// February adds 2 and 3 to 5, with the leap day included. The two documents with 100 lie one day
// outside the year on either side and must not show up.
TEST_F(Dashboard, YearSumsMonthsOfTheCalendar) {
  docs = {Doc("2024-01-31", 1, 1, 0), Doc("2024-02-01", 2, 0, 2), Doc("2024-02-29", 3, 1, 1),
          Doc("2024-12-31", 4, 0, 0), Doc("2023-12-31", 100),     Doc("2025-01-01", 100)};
  auto year = services::handleYearlyData(2024);
  ASSERT_TRUE(year) << year.error().message;
  EXPECT_EQ(year->ALL, (std::vector<uint64_t>{1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(year->US, (std::vector<uint64_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(year->AU, (std::vector<uint64_t>{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The year is read month by month; index 1 is February, which ends on the 29th in 2024, and
  // index 3 is April with 30 days.
  ASSERT_EQ(ranges.size(), 12u);
  EXPECT_EQ(ranges[1], (std::pair<std::string, std::string>{"2024-02-01", "2024-02-29"}));
  EXPECT_EQ(ranges[3], (std::pair<std::string, std::string>{"2024-04-01", "2024-04-30"}));
}

// One year below the accepted range and one above it. Both are refused before the store is read.
TEST_F(Dashboard, YearOutsideItsRangeFails) {
  auto early = services::handleYearlyData(1999);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "handleYearlyData年份不正确 year = 1999");
  EXPECT_FALSE(services::handleYearlyData(9999));
  EXPECT_TRUE(ranges.empty());
}

// Adds replaced caches to the dashboard fixture and notes each cache read and write in order. The
// dashboard date is fixed at 2024-05-03.
class DashboardCaches : public Dashboard {
 protected:
  std::vector<std::string> cacheOps;
  // Unset means that the weekly cache misses.
  std::optional<domain::ShutdownSeries> cachedWeek;
  // The setters below expect this same generation, so a figure written under another one fails the
  // test.
  ScopedOverride<decltype(repositories::GetDashboardGeneration)> generation{
      repositories::GetDashboardGeneration, []() -> Result<std::string> { return "7"; }};
  ScopedOverride<decltype(repositories::GetDashboardDate)> date{
      repositories::GetDashboardDate, []() -> Result<std::string> { return "2024-05-03"; }};
  ScopedOverride<decltype(repositories::GetDashboardWeekly)> getWeek{
      repositories::GetDashboardWeekly, [this]() -> Result<domain::ShutdownSeries> {
        cacheOps.push_back("get weekly");
        // The error code marks a missing key, so the week has to be computed from the store.
        if (!cachedWeek) return Fail("redis: nil", "redis.nil");
        return *cachedWeek;
      }};
  ScopedOverride<decltype(repositories::SetDashboardWeekly)> setWeek{
      repositories::SetDashboardWeekly,
      [this](const domain::ShutdownSeries&, const std::string& g) -> Status {
        EXPECT_EQ(g, "7");
        cacheOps.push_back("set weekly");
        // This write fails every time, which shows that a request does not depend on filling the
        // cache.
        return Fail("read only");
      }};
  ScopedOverride<decltype(repositories::GetDashboardYearly)> getYear{
      repositories::GetDashboardYearly, [this]() -> Result<domain::ShutdownSeries> {
        cacheOps.push_back("get yearly");
        return Fail("redis: nil", "redis.nil");
      }};
  ScopedOverride<decltype(repositories::SetDashboardYearly)> setYear{
      repositories::SetDashboardYearly,
      [this](const domain::ShutdownSeries&, const std::string& g) -> Status {
        EXPECT_EQ(g, "7");
        cacheOps.push_back("set yearly");
        return {};
      }};
};

// Goes through four requests: the dashboard date with nothing cached, the same date with a cached
// week, another day of the same year, and a day of another year.
TEST_F(DashboardCaches, OnlyTheDashboardDateUsesAndFillsTheCaches) {
  docs = {Doc("2024-05-02", 7, 2, 0), Doc("2024-05-03", 5, 1, 1), Doc("2024-03-15", 4)};
  auto info = services::GetShutdownStatistics("2024-05-03");
  ASSERT_TRUE(info) << info.error().message;  // a failed cache write is no failure
  EXPECT_EQ(cacheOps, (std::vector<std::string>{"get weekly", "set weekly", "get yearly", "set yearly"}));
  EXPECT_EQ(info->dayTotal.count, 5u);
  // Growth is the day less the day before: 5 - 7 = -2 in all, 1 - 2 = -1 for the US, and 1 - 0 = 1
  // for AU.
  EXPECT_EQ(info->dayTotal.growth, -2);
  EXPECT_EQ(info->usTotal.growth, -1);
  EXPECT_EQ(info->auTotal.growth, 1);
  // The month count adds up May, 7 + 5; the 4 of March appear at index 2 of the year.
  EXPECT_EQ(info->dayTotal.monthCount, 12u);
  EXPECT_EQ(info->dayTotal.year[2], 4u);

  // A cached week is served as it stands for the dashboard date.
  cacheOps.clear();
  cachedWeek =
      domain::ShutdownSeries{{1, 1, 1, 1, 1, 1, 9}, std::vector<uint64_t>(7), std::vector<uint64_t>(7)};
  info = services::GetShutdownStatistics("2024-05-03");
  ASSERT_TRUE(info);
  // The day's count is the last number of the week. The 9 comes from the cache, since the
  // documents would give 5.
  EXPECT_EQ(info->dayTotal.count, 9u);
  EXPECT_EQ(cacheOps, (std::vector<std::string>{"get weekly", "get yearly", "set yearly"}));

  // Another day of the same year: its own week, computed and not cached; the year's cache is shared.
  cacheOps.clear();
  info = services::GetShutdownStatistics("2024-03-15");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dayTotal.count, 4u);
  // March holds this one document, so the month count equals the day's.
  EXPECT_EQ(info->dayTotal.monthCount, 4u);
  EXPECT_EQ(cacheOps, (std::vector<std::string>{"get yearly", "set yearly"}));

  // Another year: nothing cached either way.
  cacheOps.clear();
  ASSERT_TRUE(services::GetShutdownStatistics("2023-05-03"));
  EXPECT_TRUE(cacheOps.empty());
}

// On the real Redis: a dashboard request whose computation straddles a stored day (the task stores the
// day, then drops the caches) must not write its old figures back for a week or a year.
class DashboardCacheGeneration : public Dashboard {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
    ASSERT_TRUE(redisx::Init({.Addrs = {addr}, .DB = 12}));
    // The keys have fixed names, so figures left by an earlier run would otherwise be served here.
    ASSERT_TRUE(redisx::Del({std::string(redis::kDashboardDateKey), std::string(redis::kDashboardWeeklyKey),
                             std::string(redis::kDashboardYearlyKey)}));
  }
  std::function<void()> midway;  // runs once, inside the first store read of the week
  // The newest document gives the dashboard date. `docs` must not be empty when this runs, because
  // the maximum of an empty list is its end and cannot be read.
  ScopedOverride<decltype(repositories::GetLatestStatisticsShutdown)> latest{
      repositories::GetLatestStatisticsShutdown, [this]() -> Result<ShutdownStatisticsItem> {
        return *std::ranges::max_element(docs, {}, &ShutdownStatisticsItem::Date);
      }};
  // The base class is constructed first, so `inner` is a copy of its replacement. This one wraps
  // it to slip `midway` in between the read and the return.
  ScopedOverride<decltype(repositories::GetStatisticsShutdownByDateRange)> straddle{
      repositories::GetStatisticsShutdownByDateRange,
      [this, inner = repositories::GetStatisticsShutdownByDateRange](const std::string& first,
                                                                     const std::string& last) {
        // The read comes before `midway`, so the running request carries on with documents from
        // before the change.
        auto out = inner(first, last);
        // The function is taken out before it is called, so later reads, for example the twelve of
        // the year, find it empty.
        if (midway) std::exchange(midway, nullptr)();
        return out;
      }};
};

TEST_F(DashboardCacheGeneration, ResultFromBeforeAStoredDayIsNotWrittenBack) {
  docs = {Doc("2024-05-02", 7), Doc("2024-05-03", 5)};
  midway = [this] {
    // A second document for the same day is added, not exchanged, and the figures sum the two.
    docs.push_back(Doc("2024-05-03", 4));  // the day recomputed: 5 + 4 from now on
    // The real deletion is used. The request under way has to end up with its writes refused, as
    // they stem from before this point.
    ASSERT_TRUE(repositories::DeleteDashboardCaches());
  };
  auto stale = services::GetShutdownStatistics("2024-05-03");
  ASSERT_TRUE(stale) << stale.error().message;
  EXPECT_EQ(stale->dayTotal.count, 5u);  // what it read before the day was stored
  boost::json::value v;
  // The date key is checked too: a date written back from the old run would be as stale as the
  // figures.
  for (auto key : {redis::kDashboardDateKey, redis::kDashboardWeeklyKey, redis::kDashboardYearlyKey})
    EXPECT_FALSE(redisx::GetJSON(key, &v)) << key << " was written back from before the stored day";

  // The next request computes afresh and fills the caches, which the one after it reads.
  auto fresh = services::GetShutdownStatistics("2024-05-03");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dayTotal.count, 9u);
  // Without this check, a cache that refuses all writes would pass the test up to here.
  ASSERT_TRUE(redisx::GetJSON(redis::kDashboardWeeklyKey, &v));
  // With no documents left, neither the date nor the figures can be computed, so the 9 below must
  // come from the caches.
  docs.clear();
  auto cached = services::GetShutdownStatistics("2024-05-03");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->dayTotal.count, 9u);
}

}  // namespace
