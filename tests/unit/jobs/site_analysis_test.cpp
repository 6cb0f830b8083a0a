// Site analysis: the timeline and runtime algorithms, the task's order of work and progress moves (with the
// platform and the record store replaced), and the endpoints' answers when the store fails.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "controllers/site_analysis.hpp"
#include "jobs/site_analysis.hpp"
#include "jobs/site_analysis_task.hpp"
#include "repositories/site_analysis_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "services/site_analysis.hpp"
#include "support/override.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace domain {
// Failures show the items as JSON.
inline void PrintTo(const TimelineItem& i, std::ostream* os) {
  *os << boost::json::serialize(jsonfields::Write(i));
}
// gtest finds PrintTo by argument-dependent lookup, so both overloads sit in namespace domain
// beside the item types. Moved into the anonymous namespace below they would not be picked up, and
// a mismatch would no longer print as JSON.
inline void PrintTo(const RuntimeItem& i, std::ostream* os) {
  *os << boost::json::serialize(jsonfields::Write(i));
}
}  // namespace domain

namespace {

namespace json = boost::json;
using domain::TimelineItem;
using dto::EventAlarmItem;
using dto::MqttLogItem;
using testenv::ScopedOverride;

// The default body is an empty JSON object, for logs where just the kind and the time matter. The
// gateway is fixed to SN1, the same serial that the task payload uses.
MqttLogItem Mqtt(std::string cmd, std::string time, std::string data = "{}") {
  MqttLogItem m;
  m.cmdType = std::move(cmd);
  m.gatewayId = "SN1";
  m.logTime = std::move(time);
  m.logData = std::move(data);
  return m;
}

// Serves both the event and the alarm list, which share one type. Events leave the code empty;
// alarms pass one, because the expected "#" prefix is derived from it.
EventAlarmItem EventOrAlarm(std::string time, std::string name, std::string code = {}) {
  EventAlarmItem e;
  e.logTime = std::move(time);
  e.logName = std::move(name);
  e.alarmCode = std::move(code);
  return e;
}

// The area text is pasted straight after the opt number, so it must be empty or begin with a
// comma. Log357(4, "") ends in "dataArea":{"opt":4}}, which is still valid JSON.
std::string Log357(int opt, const std::string& area) {
  return R"({"cmdType":357,"equipNo":"E1","type":1,"timeStamp":1714521600000,"dataArea":{"opt":)" +
         std::to_string(opt) + area + "}}";
}

// Opt 1 carries the definition of a mode. Fields such as duration, loop and priority are left out
// on purpose, so that the timeline test can see them come back as 0. The name is pasted in
// unescaped and must not contain quotes or backslashes.
std::string Define(unsigned id, const std::string& name) {
  return Log357(1, R"(,"sn":"SN1","data":{"name":")" + name + R"(","id":)" + std::to_string(id) +
                       R"(,"startTime":"00:00","list":[{"id":1,"season":"s","dayType":"d","list":[)" +
                       R"({"start_time":"00:00","end_time":"06:00","flag":1,"name":"t","describe":"",)" +
                       R"("charge_power":3000,"scheduling_type":2}]}],"yearStra":[1,2]})");
}

// Opt 3 names the mode now in force by its id alone; the name and the details have to come from an
// earlier Define with the same id.
std::string Switch(int current) {
  return Log357(3, R"(,"sn":"SN1","current_id":)" + std::to_string(current));
}

// Info and data default to nullopt, not to an empty string, so an expected item states that the
// field is absent.
TimelineItem Item(std::string time, std::string type, std::optional<std::string> info = std::nullopt,
                  std::optional<std::string> data = std::nullopt) {
  return {std::move(time), std::move(type), std::move(info), std::move(data)};
}

// Gives one builder call every kind of input and checks the merged order, the info texts and the
// mode data together. The clock times are all different, so the sorted order has no ties.
TEST(Timeline, EveryItemKindSortedByTime) {
  // 357 logs arrive newest first within the day, as the platform lists them.
  std::vector<MqttLogItem> logs357 = {
      Mqtt("357", "2024-05-01 12:00:00", Switch(5)),  // after the redefinition: "late"
      Mqtt("357", "2024-05-01 11:00:00", Define(5, "late")),
      Mqtt("357", "2024-05-01 10:00:00", Switch(7)),                    // never defined
      Mqtt("357", "2024-05-01 09:00:00", Log357(3, R"(,"sn":"SN1")")),  // no current id
      Mqtt("357", "2024-05-01 08:30:00", Log357(2, R"(,"sn":"SN1","id":[5])")),
      Mqtt("357", "2024-05-01 08:00:00", Switch(5)),  // after the first definition: "early"
      Mqtt("357", "2024-05-01 07:00:00", Define(5, "early")),
  };
  // The arguments are the "0" logs, the "101" logs, the 357 logs, the events and the alarms. The
  // 357 logs must be replayed oldest first: the 07:00 definition names the 08:00 switch "early",
  // and the 11:00 redefinition of id 5 names the 12:00 switch "late". Replayed as listed, the
  // 12:00 switch would come before any definition.
  auto got = jobs::BuildSiteTimeline({Mqtt("0", "2024-05-01 03:00:00")}, {Mqtt("101", "2024-05-01 04:00:00")},
                                     logs357, {EventOrAlarm("2024-05-01 05:00:00", "Reboot")},
                                     {EventOrAlarm("2024-05-01 06:00:00", "Over temp", "B3C1"),
                                      EventOrAlarm("2024-05-01 06:10:00", "Fan", "B0C1"),
                                      EventOrAlarm("2024-05-01 06:20:00", "Short", "B3")});
  ASSERT_TRUE(got) << got.error().message;

  // The data is the definition written out again from its parsed form, not the received text:
  // fields that Define omits appear as 0, and the key order differs from the input. The comparison
  // is on text, so the key order here matters.
  const std::string early =
      R"({"name":"early","id":5,"startTime":"00:00","duration":0,"intervalTime":0,"startEvent":0,"endEvent":0,)"
      R"("nextmode":0,"electricity_type":0,"scheduling_type":0,"reserved_soc":0,"loop":0,"priority":0,"env":0,)"
      R"("list":[{"id":1,"season":"s","dayType":"d","list":[{"start_time":"00:00","end_time":"06:00","flag":1,)"
      R"("name":"t","describe":"","charge_power":3000,"scheduling_type":2}]}],"yearStra":[1,2]})";
  std::string late = early;
  // Replaces the first match alone, which is the value of "name"; the two definitions differ in
  // nothing else.
  late.replace(late.find("early"), 5, "late");
  // The alarm code decides the prefix: B3C1 gives "#3 ", B0C1 gives none, and B3, which lacks the
  // C part, gives "#? ". Definitions, the opt 2 log and a switch without a current id yield a bare
  // mode_change, while a switch to the undefined id 7 gets a placeholder name with the id and no
  // data.
  const std::vector<TimelineItem> want = {
      Item("2024-05-01 03:00:00", "offline"),
      Item("2024-05-01 04:00:00", "online"),
      Item("2024-05-01 05:00:00", "event", "Reboot"),
      Item("2024-05-01 06:00:00", "alarm", "#3 Over temp"),
      Item("2024-05-01 06:10:00", "alarm", "Fan"),
      Item("2024-05-01 06:20:00", "alarm", "#? Short"),
      Item("2024-05-01 07:00:00", "mode_change"),
      Item("2024-05-01 08:00:00", "mode_change", "early", early),
      Item("2024-05-01 08:30:00", "mode_change"),
      Item("2024-05-01 09:00:00", "mode_change"),
      Item("2024-05-01 10:00:00", "mode_change", "未知模式(7)"),
      Item("2024-05-01 11:00:00", "mode_change"),
      Item("2024-05-01 12:00:00", "mode_change", "late", late),
  };
  EXPECT_EQ(*got, want);
}

// One unusable log makes the whole build return an error; it is not skipped, and no partial
// timeline comes back.
TEST(Timeline, BadInputFailsTheAnalysis) {
  // Holds just the three lists that the cases vary; the "101" logs and the events are passed
  // empty.
  struct Case {
    const char* name;
    std::vector<MqttLogItem> logs0, logs357;
    std::vector<EventAlarmItem> alarms;
  };
  // Each row has a single fault, so a failure points at one check. Switch(1) in the bad time row
  // is harmless by itself, since an undefined id is accepted, and the alarm row carries a
  // well-formed code so that the slashes in its date are the one thing wrong.
  const std::vector<Case> cases = {
      {"offline time", {Mqtt("0", "2024-05-01")}, {}, {}},
      {"357 time", {}, {Mqtt("357", "bad", Switch(1))}, {}},
      {"357 data area of another shape", {}, {Mqtt("357", "2024-05-01 00:00:00", R"({"dataArea":"x"})")}, {}},
      {"357 unsupported opt", {}, {Mqtt("357", "2024-05-01 00:00:00", Log357(4, ""))}, {}},
      {"alarm time", {}, {}, {EventOrAlarm("2024/05/01 00:00:00", "A", "B0C1")}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(jobs::BuildSiteTimeline(c.logs0, {}, c.logs357, {}, c.alarms)) << c.name;
  }
}

TEST(Runtime, SortedByTimeWithTheReportUnchanged) {
  auto got = jobs::BuildSiteRuntime({Mqtt("201", "2024-05-02 00:00:00", R"({"b":2})"),
                                     Mqtt("201", "2024-05-01 23:59:59", R"({"a":"\u00e9"})")});
  ASSERT_TRUE(got);
  const std::vector<domain::RuntimeItem> want = {{"2024-05-01 23:59:59", R"({"a":"\u00e9"})"},
                                                 {"2024-05-02 00:00:00", R"({"b":2})"}};
  EXPECT_EQ(*got, want);
  // An hour of 24 is refused; it is not rolled over to midnight of the next day.
  EXPECT_FALSE(jobs::BuildSiteRuntime({Mqtt("201", "2024-05-02 24:00:00")}));
}

// ---- the task with its outside parties replaced ----

class Task : public ::testing::Test {
 protected:
  // An ObjectId is 12 bytes, hence 24 hex digits. The payload carries this text, and the result
  // override checks that the id parsed from it is the same.
  const std::string hex = "65f000000000000000000001";
  std::vector<std::string> calls;  // every outside call, in order
  // Progress updates are kept apart from calls, so the tests check the order within each list but
  // not between the two.
  std::vector<std::string> progress;
  std::vector<TimelineItem> timeline;
  bool timelineWritten = false;
  Error down{"store down"};

  // The recorders above are declared before the overrides, so they are constructed first and
  // destroyed last; the lambdas write to them through this. The range is recorded as text so that
  // a test can compare the exact first and last second queried.
  ScopedOverride<decltype(repositories::QueryMqttLogListOnTimeRange)> mqtt{
      repositories::QueryMqttLogListOnTimeRange,
      [this](const std::string& sn, const std::string& cmd, std::chrono::sys_seconds s,
             std::chrono::sys_seconds e) -> Result<std::vector<MqttLogItem>> {
        calls.push_back("mqtt " + cmd + " " + sn + " " + timeutil::FormatDateTime(s) + " " +
                        timeutil::FormatDateTime(e));
        // One "0" log and nothing for other commands makes the counts tell the queries apart:
        // "copy 1" follows the first query, "copy 0" the rest, and the timeline ends up with one
        // item.
        if (cmd == "0") return std::vector{Mqtt("0", "2024-05-01 01:00:00")};
        return std::vector<MqttLogItem>{};
      }};
  // Records just the kind number, because the order of the two kinds and the pauses around them
  // are what the order test looks at.
  ScopedOverride<decltype(repositories::QueryEventOrAlarmListOnTimeRange)> events{
      repositories::QueryEventOrAlarmListOnTimeRange,
      [this](const std::string&, std::chrono::sys_seconds, std::chrono::sys_seconds,
             int kind) -> Result<std::vector<EventAlarmItem>> {
        calls.push_back("events " + std::to_string(kind));
        return std::vector<EventAlarmItem>{};
      }};
  // Replacing the sleep keeps the tests fast and puts each pause into the call list, so both its
  // length in milliseconds and its place are checked.
  ScopedOverride<decltype(jobs::siteAnalysisSleepFor)> sleep{
      jobs::siteAnalysisSleepFor,
      [this](std::chrono::milliseconds d) { calls.push_back("sleep " + std::to_string(d.count())); }};
  // The null second member does no harm here, because the copy override ignores the record it is
  // given.
  ScopedOverride<decltype(repositories::CreateSitesAnalysisRecordTable)> table{
      repositories::CreateSitesAnalysisRecordTable,
      [this](const std::string& id) -> Result<pgsql::QuerySitesAnalysisRecord> {
        calls.push_back("table " + id);
        return pgsql::QuerySitesAnalysisRecord{"original." + id, nullptr};
      }};
  ScopedOverride<decltype(repositories::InsertSitesAnalysisRecords)> copy{
      repositories::InsertSitesAnalysisRecords,
      [this](const pgsql::QuerySitesAnalysisRecord&, const std::vector<MqttLogItem>& logs) -> Status {
        calls.push_back("copy " + std::to_string(logs.size()));
        return {};
      }};
  // Accepts any progress text and succeeds; tests that need a failing update put their own
  // override on top.
  ScopedOverride<decltype(repositories::UpdateSiteAnalysisResult)> result{
      repositories::UpdateSiteAnalysisResult,
      [this](std::string_view p, const domain::ObjectId& id) -> Status {
        EXPECT_EQ(id.Hex(), hex);
        progress.emplace_back(p);
        return {};
      }};
  ScopedOverride<decltype(repositories::InsertSiteAnalysisTimeline)> writeTimeline{
      repositories::InsertSiteAnalysisTimeline,
      [this](const std::vector<TimelineItem>& items, const domain::ObjectId&) -> Status {
        calls.push_back("timeline " + std::to_string(items.size()));
        timeline = items;
        timelineWritten = true;
        return {};
      }};
  ScopedOverride<decltype(repositories::InsertSiteAnalysisRuntime)> writeRuntime{
      repositories::InsertSiteAnalysisRuntime,
      [this](const std::vector<domain::RuntimeItem>& items, const domain::ObjectId&) -> Status {
        calls.push_back("runtime " + std::to_string(items.size()));
        return {};
      }};

  // The timeline parameter hides the fixture member of the same name; inside this function it is
  // the option flag, not the recorded items.
  domain::TaskSiteAnalysis Payload(std::vector<std::string> period, bool timeline, bool runtime) {
    return {hex, "SN1", std::move(period), {timeline, runtime}};
  }
};

// Pins the full sequence of a one-day run with both options on, so a reordered, dropped or added
// outside call fails the test.
TEST_F(Task, QueriesThePlatformInOrderWithItsPauses) {
  ASSERT_TRUE(jobs::handleTaskSiteAnalysis(Payload({"2024-05-01", "2024-05-01"}, true, true)));
  // The table is opened before the first query, and each batch of logs is copied before the next
  // query goes out. The end date is inclusive: 2024-05-01 to 2024-05-01 becomes 00:00:00 to
  // 23:59:59 of that day. A 1000 ms pause follows each event query, and the timeline is written
  // before the runtime logs are fetched, so it does not depend on them.
  const std::vector<std::string> want = {
      "table " + hex,
      "mqtt 0 SN1 2024-05-01 00:00:00 2024-05-01 23:59:59",
      "copy 1",
      "mqtt 101 SN1 2024-05-01 00:00:00 2024-05-01 23:59:59",
      "copy 0",
      "events 1",
      "sleep 1000",
      "events 2",
      "sleep 1000",
      "mqtt 357 SN1 2024-05-01 00:00:00 2024-05-01 23:59:59",
      "copy 0",
      "timeline 1",
      "mqtt 201 SN1 2024-05-01 00:00:00 2024-05-01 23:59:59",
      "copy 0",
      "runtime 0",
  };
  EXPECT_EQ(calls, want);
  EXPECT_EQ(progress, (std::vector<std::string>{"running", "complete"}));
}

// With nothing selected the run still counts as a success: the table is opened, no query is sent
// for the three days, and the progress reaches "complete".
TEST_F(Task, BothOptionsOffOnlyOpenTheTable) {
  ASSERT_TRUE(jobs::handleTaskSiteAnalysis(Payload({"2024-05-01", "2024-05-03"}, false, false)));
  EXPECT_EQ(calls, (std::vector<std::string>{"table " + hex}));
  EXPECT_EQ(progress, (std::vector<std::string>{"running", "complete"}));
}

// The periods are a month of 13, an end date in another format, a single date and an empty list.
// "running" is written before the period is checked, but the check comes before the table is
// opened, so calls stays empty.
TEST_F(Task, BadPeriodEndsInError) {
  for (const auto& period : std::vector<std::vector<std::string>>{
           {"2024-13-01", "2024-05-01"}, {"2024-05-01", "05/02/2024"}, {"2024-05-01"}, {}}) {
    // The fixture lives for the whole test, so the recorders must be emptied or one period's
    // entries would show up in the next.
    calls.clear();
    progress.clear();
    EXPECT_FALSE(jobs::handleTaskSiteAnalysis(Payload(period, true, true)));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(progress, (std::vector<std::string>{"running", "error"}));
  }
}

// The two outputs are written one after the other with no rollback: a failed runtime write ends
// the run in "error", but the timeline write has already happened.
TEST_F(Task, FailureAfterTheTimelineKeepsItAndEndsInError) {
  // Takes over from the fixture's writeRuntime for this test; the other overrides stay in force,
  // so the run gets as far as its last step.
  ScopedOverride failRuntime(repositories::InsertSiteAnalysisRuntime,
                             [this](const std::vector<domain::RuntimeItem>&,
                                    const domain::ObjectId&) -> Status { return std::unexpected(down); });
  EXPECT_FALSE(jobs::handleTaskSiteAnalysis(Payload({"2024-05-01", "2024-05-01"}, true, true)));
  EXPECT_TRUE(timelineWritten);
  EXPECT_EQ(progress, (std::vector<std::string>{"running", "error"}));
}

// Checks the steps around the analysis: write "running", run, then write "complete" or "error".
// The analysis itself is replaced, so the outcome depends on the row alone.
TEST_F(Task, ProgressMovesAndTheirFailures) {
  struct Case {
    const char* name;
    bool runOk;
    const char* failOn;  // the progress whose update fails, or ""
    // Lists the attempted updates, including the one that fails, because the override records the
    // text before it returns the error.
    std::vector<std::string> wantProgress;
    bool wantOk;
    bool wantRun;
  };
  // If "running" cannot be written, the analysis does not start and "error" is not attempted. If
  // "complete" cannot be written, the call fails although the analysis succeeded, and no "error"
  // update follows. A failed analysis stays a failure whether or not "error" could be stored.
  const Case cases[] = {
      {"success", true, "", {"running", "complete"}, true, true},
      {"failure", false, "", {"running", "error"}, false, true},
      {"running not written", true, "running", {"running"}, false, false},
      {"error not written", false, "error", {"running", "error"}, false, true},
      {"complete not written", true, "complete", {"running", "complete"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    std::vector<std::string> seen;
    // Declared inside the loop, so each row gets a fresh replacement that refers to its own ran
    // flag.
    ScopedOverride exec(jobs::executeTaskSiteAnalysis, [&](const domain::TaskSiteAnalysis&) -> Status {
      ran = true;
      if (c.runOk) return {};
      return Fail("analysis failed");
    });
    ScopedOverride res(repositories::UpdateSiteAnalysisResult,
                       [&](std::string_view p, const domain::ObjectId&) -> Status {
                         seen.emplace_back(p);
                         // string_view compares with the C string by content, and the empty failOn
                         // matches none of the progress texts.
                         if (p == c.failOn) return std::unexpected(down);
                         return {};
                       });
    auto st = jobs::handleTaskSiteAnalysis(Payload({"2024-05-01", "2024-05-01"}, true, true));
    EXPECT_EQ(st.has_value(), c.wantOk);
    EXPECT_EQ(ran, c.wantRun);
    EXPECT_EQ(seen, c.wantProgress);
  }
}

// ---- the endpoints when the store fails ----

struct AnalysisCall {
  // More than a label: it becomes part of the test name, a "BadId" prefix selects a malformed id,
  // and the exact name "ListBadPage" keeps the bad page size in the URL. Renaming a row can
  // therefore change what it tests.
  const char* name;
  const char* body;
  ::Status (*handler)(http::Context&);
  unsigned status;
  const char* message;
};

// The store functions for listing, reading, inserting, updating and deleting all fail with the
// same error, so a row that passes its input checks must end in that operation's 500 answer.
class Endpoint : public ::testing::TestWithParam<AnalysisCall> {
 protected:
  Error down{"server selection timeout"};
  int enqueued = 0;
  ScopedOverride<decltype(repositories::GetSiteAnalysisManageList)> list{
      repositories::GetSiteAnalysisManageList,
      [this](int64_t, int64_t, const domain::SiteAnalysisListFilter&)
          -> Result<domain::ResPage<domain::SiteAnalysisInfo>> { return std::unexpected(down); }};
  ScopedOverride<decltype(repositories::GetSiteAnalysisConfig)> get{
      repositories::GetSiteAnalysisConfig,
      [this](const domain::ObjectId&) -> Result<domain::SiteAnalysisConfig> {
        return std::unexpected(down);
      }};
  ScopedOverride<decltype(repositories::InsertSiteAnalysisConfig)> insert{
      repositories::InsertSiteAnalysisConfig,
      [this](bool, const domain::SiteAnalysisConfigWrite&) -> Result<domain::ObjectId> {
        return std::unexpected(down);
      }};
  ScopedOverride<decltype(repositories::UpdateSiteAnalysisConfig)> update{
      repositories::UpdateSiteAnalysisConfig,
      [this](const domain::ObjectId&, const domain::SiteAnalysisConfigWrite&) -> Status {
        return std::unexpected(down);
      }};
  ScopedOverride<decltype(repositories::UpdateSiteAnalysisDescription)> describe{
      repositories::UpdateSiteAnalysisDescription,
      [this](const std::string&, const domain::ObjectId&) -> Status { return std::unexpected(down); }};
  ScopedOverride<decltype(repositories::DeleteSiteAnalysisConfig)> remove{
      repositories::DeleteSiteAnalysisConfig,
      [this](const domain::ObjectId&) -> Status { return std::unexpected(down); }};
  // Succeeds on purpose, unlike the others: if a handler queued a task after a failed write,
  // nothing but the counter would show it.
  ScopedOverride<decltype(repositories::EnqueueSiteAnalysisTask)> enqueue{
      repositories::EnqueueSiteAnalysisTask, [this](const domain::TaskSiteAnalysis&) -> Status {
        ++enqueued;
        return {};
      }};
};

// Calls the handler directly, without routing, so the verb and the path have no part in choosing
// it, and the id is supplied through SetParams.
TEST_P(Endpoint, Answers) {
  const AnalysisCall& call = GetParam();
  const bool badId = std::string_view(call.name).starts_with("BadId");
  http::Request req{boost::beast::http::verb::post, "/api/sitesAnalysis/x?pageSize=-1", 11};
  // The request is built with pageSize=-1, and the query is dropped for all rows but one. Without
  // this, "List" would be refused with 400 before it reached the failing store.
  if (std::string_view(call.name) != "ListBadPage") req.target("/api/sitesAnalysis/x");
  req.body() = call.body;
  http::Context c(req, "127.0.0.1");
  // "123" is too short for an ObjectId, which needs 24 hex digits.
  c.SetParams({{"id", badId ? "123" : "65f000000000000000000001"}});
  // The handler reports success even for 400 and 500: the error is written into the response, not
  // returned, so this assertion holds for every row.
  ASSERT_TRUE(call.handler(c));
  EXPECT_EQ(c.ResponseStatus(), call.status);
  json::object body = json::parse(c.Response().body()).as_object();
  EXPECT_EQ(body.at("message"), call.message);
  EXPECT_EQ(enqueued, 0);
}

constexpr const char* kAnalysisRead = "Database read failed. (MongoDb)";
constexpr const char* kAnalysisWrite = "Database write failed. (MongoDb)";
constexpr const char* kAnalysisBody = "Invalid request body";
constexpr const char* kAnalysisId = "Invalid request para :id";

// Two rows fix the order of checks: with the bad id "123", the body "{" is answered with the body
// message, while "{}" gets past the body check and is answered with the id message. A description
// must be a JSON string, so an object is a bad body. The row names become gtest names and must
// stay unique, with letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    SiteAnalysis, Endpoint,
    ::testing::Values(
        AnalysisCall{"List", "", controllers::GetSitesAnalysisList, 500, kAnalysisRead},
        AnalysisCall{"ListBadPage", "", controllers::GetSitesAnalysisList, 400, "Invalid request para"},
        AnalysisCall{"GetConfig", "", controllers::GetOneSiteAnalysisConfig, 500, kAnalysisRead},
        AnalysisCall{"GetData", "", controllers::GetOneSiteAnalysisData, 500, kAnalysisRead},
        AnalysisCall{"Create", R"({"sn":"A"})", controllers::CreateSitesAnalysis, 500, kAnalysisWrite},
        AnalysisCall{"CreateBadBody", "[1]", controllers::CreateSitesAnalysis, 400, kAnalysisBody},
        AnalysisCall{"Update", R"({"sn":"A"})", controllers::UpdateOneSiteAnalysisConfig, 500,
                     kAnalysisWrite},
        AnalysisCall{"BadIdUpdateBadBodyFirst", "{", controllers::UpdateOneSiteAnalysisConfig, 400,
                     kAnalysisBody},
        AnalysisCall{"BadIdUpdate", "{}", controllers::UpdateOneSiteAnalysisConfig, 400, kAnalysisId},
        AnalysisCall{"Description", R"("text")", controllers::UpdateOneSiteAnalysisDescription, 500,
                     kAnalysisWrite},
        AnalysisCall{"BadIdDescriptionNotAString", R"({"d":1})",
                     controllers::UpdateOneSiteAnalysisDescription, 400, kAnalysisBody},
        AnalysisCall{"Delete", "", controllers::DeleteOneSiteAnalysis, 500,
                     "Database delete failed. (MongoDb)"},
        AnalysisCall{"BadIdDelete", "", controllers::DeleteOneSiteAnalysis, 400, kAnalysisId},
        AnalysisCall{"BadIdGetData", "", controllers::GetOneSiteAnalysisData, 400, kAnalysisId}),
    [](const ::testing::TestParamInfo<AnalysisCall>& info) { return std::string(info.param.name); });

// A record whose task cannot be queued is answered as saved (the queue logs why) but ends "error" at
// once instead of waiting as "pending" for a task that will never run; a queued one stays "pending".
TEST(SiteAnalysisService, ARecordWhoseTaskIsNotQueuedEndsInError) {
  const auto id = domain::ObjectId::FromHex("65f000000000000000000009").value();
  // Both outcomes run through the same code, with the overrides and the progress list created anew
  // for each.
  for (const bool queued : {false, true}) {
    std::vector<std::string> progress;
    ScopedOverride<decltype(repositories::InsertSiteAnalysisConfig)> insert{
        repositories::InsertSiteAnalysisConfig,
        [&](bool, const domain::SiteAnalysisConfigWrite&) -> Result<domain::ObjectId> { return id; }};
    ScopedOverride<decltype(repositories::EnqueueSiteAnalysisTask)> enqueue{
        repositories::EnqueueSiteAnalysisTask, [&](const domain::TaskSiteAnalysis&) -> Status {
          if (queued) return {};
          return Fail("dial tcp: connection refused");
        }};
    ScopedOverride<decltype(repositories::UpdateSiteAnalysisResult)> result{
        repositories::UpdateSiteAnalysisResult,
        [&](std::string_view p, const domain::ObjectId& of) -> Status {
          // The id handed to the update must be the one the insert returned, so that the right
          // record is marked.
          EXPECT_EQ(of, id);
          progress.emplace_back(p);
          return {};
        }};
    // The call succeeds in both rounds, because the insert worked and a failed enqueue is not
    // passed back to the caller.
    EXPECT_TRUE(services::InsertSiteAnalysisConfig({.Sn = "SN1"}));
    // An empty list means that no progress update was made at all, which leaves a queued record as
    // the insert stored it.
    EXPECT_EQ(progress, queued ? std::vector<std::string>{} : std::vector<std::string>{"error"}) << queued;
  }
}

}  // namespace
