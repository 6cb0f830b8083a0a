// Cron specifications, next-run computation across month ends, leap days and summer-time changes, the
// scheduler's due handling and the process schedule's start-up line.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>

#include <cctz/civil_time.h>
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/cron_spec.hpp"
#include "scheduler/scheduler.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using scheduler::Clock;

cctz::time_zone Zone(const std::string& name) {
  cctz::time_zone tz;
  EXPECT_TRUE(cctz::load_time_zone(name, &tz)) << name;
  return tz;
}

Clock::time_point UTC(const std::string& text) {
  Clock::time_point tp;
  EXPECT_TRUE(cctz::parse("%Y-%m-%dT%H:%M:%E*SZ", text, cctz::utc_time_zone(), &tp)) << text;
  return tp;
}

std::string UTCText(Clock::time_point tp) {
  return cctz::format("%Y-%m-%dT%H:%M:%SZ", tp, cctz::utc_time_zone());
}

TEST(CronSpec, FieldsParseToTheirValues) {
  auto s = scheduler::ParseCronSpec("*/15 9-17/4 1,15 jan-MAR SUN,3-5");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->minute, (1ULL << 0) | (1ULL << 15) | (1ULL << 30) | (1ULL << 45));
  EXPECT_EQ(s->hour, (1ULL << 9) | (1ULL << 13) | (1ULL << 17));
  EXPECT_EQ(s->dom, (1ULL << 1) | (1ULL << 15));
  EXPECT_EQ(s->month, 0b1110ULL);
  EXPECT_EQ(s->dow, 0b111001ULL);
  EXPECT_FALSE(s->domStar || s->dowStar);

  auto d = scheduler::ParseCronSpec("30 10 * * *");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->minute, 1ULL << 30);
  EXPECT_EQ(d->hour, 1ULL << 10);
  EXPECT_EQ(d->dom, 0xFFFFFFFEULL);
  EXPECT_EQ(d->dow, 0x7FULL);
  EXPECT_TRUE(d->domStar && d->dowStar);

  auto x = scheduler::ParseCronSpec("5/20 0 ? * 7");  // "a/n" runs to the field's end; 7 is Sunday
  ASSERT_TRUE(x);
  EXPECT_EQ(x->minute, (1ULL << 5) | (1ULL << 25) | (1ULL << 45));
  EXPECT_EQ(x->dow, 1ULL);
  EXPECT_TRUE(x->domStar);

  for (const char* bad : {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
                          "* * * * 8", "5-1 * * * *", "*/0 * * * *", "a * * * *", "1-2-3 * * * *",
                          "*/2/3 * * * *", "* * * foo *", "1, * * * *"})
    EXPECT_FALSE(scheduler::ParseCronSpec(bad)) << '"' << bad << '"';
}

struct NextCase {
  const char* spec;
  const char* zone;
  const char* from;  // UTC
  const char* want;  // UTC, "" for never
};

TEST(CronSpec, NextRunIsTheFirstMatchingLocalMinuteStrictlyAfterFrom) {
  const std::vector<NextCase> cases{
      // the four daily entries, in a zone east of UTC
      {"30 10 * * *", "Asia/Shanghai", "2024-05-01T01:00:00Z", "2024-05-01T02:30:00Z"},
      {"30 10 * * *", "Asia/Shanghai", "2024-05-01T02:30:00Z",
       "2024-05-02T02:30:00Z"},  // not the same minute
      {"30 10 * * *", "Asia/Shanghai", "2024-05-01T02:29:59.5Z", "2024-05-01T02:30:00Z"},
      {"10 12 * * *", "Asia/Shanghai", "2024-05-01T04:10:01Z", "2024-05-02T04:10:00Z"},
      {"0 5 * * *", "Asia/Shanghai", "2024-12-31T22:00:00Z", "2025-01-01T21:00:00Z"},
      {"35 15 * * *", "UTC", "2024-02-28T16:00:00Z", "2024-02-29T15:35:00Z"},
      // weekdays, ranges and steps; both day fields restricted means either day matches
      {"*/15 9-17 * * MON-FRI", "UTC", "2024-05-03T17:50:00Z", "2024-05-06T09:00:00Z"},
      {"0 0 1,15 * 0", "UTC", "2024-05-02T00:00:00Z", "2024-05-05T00:00:00Z"},
      {"0 0 1,15 * *", "UTC", "2024-05-02T00:00:00Z", "2024-05-15T00:00:00Z"},
      {"0 12 * feb-mar *", "UTC", "2024-04-10T00:00:00Z", "2025-02-01T12:00:00Z"},
      {"0 0 29 2 *", "UTC", "2025-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 30 2 *", "UTC", "2025-01-01T00:00:00Z", ""},
      // New York: 02:30 does not exist on 2024-03-10, so that day has no run
      {"30 2 * * *", "America/New_York", "2024-03-10T05:00:00Z", "2024-03-11T06:30:00Z"},
      {"0 5 * * *", "America/New_York", "2024-03-10T05:00:00Z", "2024-03-10T09:00:00Z"},  // now at -4
      // 01:30 happens twice on 2024-11-03: the first one runs, the repeat does not
      {"30 1 * * *", "America/New_York", "2024-11-03T04:00:00Z", "2024-11-03T05:30:00Z"},
      {"30 1 * * *", "America/New_York", "2024-11-03T05:30:00Z", "2024-11-04T06:30:00Z"},
      {"0 5 * * *", "America/New_York", "2024-11-03T05:30:00Z", "2024-11-03T10:00:00Z"},
      // Sydney moves its clocks in the other half of the year
      {"30 10 * * *", "Australia/Sydney", "2024-10-05T00:00:00Z", "2024-10-05T00:30:00Z"},
      {"30 10 * * *", "Australia/Sydney", "2024-10-05T00:30:00Z", "2024-10-05T23:30:00Z"},  // 23 hours on
  };
  for (const auto& c : cases) {
    auto spec = scheduler::ParseCronSpec(c.spec);
    ASSERT_TRUE(spec) << c.spec;
    auto next = scheduler::NextRun(*spec, UTC(c.from), Zone(c.zone));
    EXPECT_EQ(next ? UTCText(*next) : "", c.want) << c.spec << " in " << c.zone << " after " << c.from;
  }
}

// Sets TZ for the life of the object, as the process's local zone is read from it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Cron, EvaluatesInTheProcessLocalZone) {
  LocalZone tz("America/New_York");
  scheduler::Cron cron;
  auto spec = scheduler::ParseCronSpec("0 5 * * *");
  ASSERT_TRUE(spec);
  auto next = scheduler::NextRun(*spec, UTC("2024-07-01T00:00:00Z"), cron.Location());
  ASSERT_TRUE(next);
  EXPECT_EQ(UTCText(*next), "2024-07-01T09:00:00Z");
}

TEST(Cron, RunsDueEntriesOnTheirOwnThreadsAndSchedulesTheirNextRun) {
  // Two daily entries two and three hours ahead of the current hour, so that their order does not depend on
  // the time of day the test runs at.
  const auto hour =
      std::chrono::duration_cast<std::chrono::hours>(Clock::now().time_since_epoch()).count() % 24;
  const std::string first = "0 " + std::to_string((hour + 2) % 24) + " * * *";
  const std::string second = "0 " + std::to_string((hour + 3) % 24) + " * * *";
  scheduler::Cron cron(cctz::utc_time_zone());
  std::promise<std::thread::id> ran;
  std::atomic<int> otherRuns = 0;
  ASSERT_TRUE(cron.AddFunc(second, [&] { ++otherRuns; }));
  ASSERT_TRUE(cron.AddFunc(first, [&] { ran.set_value(std::this_thread::get_id()); }));
  EXPECT_FALSE(cron.AddFunc("0 5 * *", [] {}));
  cron.Start();

  auto entries = cron.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Spec, first);  // sorted by next run, not by insertion
  const auto due = entries[0].Next;
  EXPECT_GT(due, Clock::now());
  EXPECT_LE(due - Clock::now(), 3h);
  EXPECT_EQ(entries[1].Next, due + 1h);

  cron.RunDue(due - 1s);  // not yet
  cron.RunDue(due);
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());

  entries = cron.Entries();
  EXPECT_EQ(entries[1].Spec, first);  // moved on to the next day, after the other entry's run
  EXPECT_EQ(entries[1].Prev, due);
  EXPECT_EQ(entries[1].Next, due + 24h);
  EXPECT_EQ(otherRuns, 0);
  cron.Stop();
}

TEST(Cron, ItsThreadWakesForTheNextMinute) {
  scheduler::Cron cron;
  std::promise<Clock::time_point> ran;
  ASSERT_TRUE(cron.AddFunc("* * * * *", [&] { ran.set_value(Clock::now()); }));
  cron.Start();
  const auto due = cron.Entries().at(0).Next;
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_until(due + 5s), std::future_status::ready);
  const auto at = fut.get();
  EXPECT_GE(at, due);
  EXPECT_LT(at - due, 2s);
  cron.Stop();
}

using Capture = testenv::LogCapture;

TEST(Scheduler, LogsTheNextRunsAndAnnouncesEachEntryOnStandardError) {
  LocalZone tz("Asia/Shanghai");
  auto log = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  logger::Options o;
  o.sink = log;
  logger::Install(o);
  logger::Stderr().SetSink(err);

  const auto before = Clock::now();
  // The claim sees each run's entry and the instant it was due; a run another instance claimed is skipped.
  std::mutex claimsMu;
  std::vector<std::pair<std::string, Clock::time_point>> claims;
  std::atomic<bool> ours{true};
  auto cron = scheduler::Init([&](std::string_view entry, Clock::time_point at) {
    std::lock_guard l(claimsMu);
    claims.emplace_back(entry, at);
    return ours.load();
  });
  std::vector<std::string> want;
  const auto shanghai = Zone("Asia/Shanghai");
  for (const char* s : {"0 5 * * *", "30 10 * * *", "10 12 * * *", "35 15 * * *"})
    want.push_back(cctz::format(
        "%Y-%m-%d %H:%M:%S", *scheduler::NextRun(*scheduler::ParseCronSpec(s), before, shanghai), shanghai));
  std::ranges::sort(want);

  std::string line;
  for (const auto& e : log->Entries())
    if (e.find("cron entries") != std::string::npos) line = e;
  ASSERT_NE(line, "");
  EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
  size_t at = 0;
  for (const auto& w : want) {
    auto pos = line.find(w, at);
    ASSERT_NE(pos, std::string::npos) << w << " in order in " << line;
    at = pos + w.size();
  }

  // The entries due before the next 05:00 run first; at 05:00 itself only the alarm statistics line appears.
  Clock::time_point five;
  size_t earlier = 0;
  for (const auto& e : cron->Entries()) {
    if (e.Spec == "0 5 * * *") five = e.Next;
  }
  for (const auto& e : cron->Entries()) earlier += e.Next < five ? 1 : 0;
  cron->RunDue(five - 1min);
  auto settle = [&](size_t n) {
    for (int i = 0; i < 500 && err->Entries().size() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    std::lock_guard l(err->mu);
    auto lines = std::move(err->entries);
    err->entries.clear();
    return lines;
  };
  EXPECT_EQ(settle(earlier).size(), earlier);
  cron->RunDue(five);
  auto lines = settle(1);
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].ends_with(" 告警统计任务，每天5:00任务执行\n")) << lines[0];
  EXPECT_EQ(lines[0].size(), std::string("2006/01/02 15:04:05 告警统计任务，每天5:00任务执行\n").size());
  {
    std::lock_guard l(claimsMu);
    ASSERT_FALSE(claims.empty());
    EXPECT_EQ(claims.back(), std::make_pair(std::string("alarm-0500"), five));
  }

  // The next day's run, late and claimed elsewhere: asked for with its own instant, and not printed.
  ours = false;
  cron->RunDue(five + 24h + 30s);
  const auto nextFive = std::make_pair(std::string("alarm-0500"), five + 24h);
  auto claimed = [&] {
    std::lock_guard l(claimsMu);
    return std::ranges::find(claims, nextFive) != claims.end();
  };
  for (int i = 0; i < 500 && !claimed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(claimed());
  EXPECT_TRUE(settle(0).empty());

  cron.reset();
  logger::Stderr().SetSink(nullptr);
  logger::Install({});
}

}  // namespace
