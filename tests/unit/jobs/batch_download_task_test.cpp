// The batch download task on its own: day slices, the call list, the update-log entries, the progress
// moves, and the small pure pieces of the writers. Platform and record operations are replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include <boost/json.hpp>

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "utils/minio/minio.hpp"

#include "jobs/batch_download_task.hpp"
#include "jobs/batch_download_writers.hpp"
#include "jobs/device_call.hpp"
#include "repositories/batch_download_facade.hpp"
#include "repositories/device_call_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "support/override.hpp"
#include "support/test_env.hpp"
#include "taskQueue/task_queue.hpp"
#include "utils/echart/echart.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace {

using domain::BatchDownloadFileTaskInfo;
using std::chrono::sys_seconds;
using testenv::ScopedOverride;
using namespace std::chrono_literals;

sys_seconds At(const char* text) {
  return *timeutil::ParseDateTime(text);
}

TEST(BatchTaskSlices, WholeUtcDaysBothEndsIncluded) {
  struct Case {
    const char *first, *last;
    std::vector<std::string> days;
  } cases[] = {
      {"2024-05-01 00:00:00", "2024-05-01 23:59:59", {"2024-05-01"}},
      {"2024-02-28 00:00:00", "2024-03-01 23:59:59", {"2024-02-28", "2024-02-29", "2024-03-01"}},
  };
  for (const auto& c : cases) {
    auto slices = jobs::DaySlices(At(c.first), At(c.last));
    ASSERT_EQ(slices.size(), c.days.size()) << c.first;
    for (std::size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i].day, c.days[i]);
      EXPECT_EQ(timeutil::FormatDateTime(slices[i].start), c.days[i] + " 00:00:00");
      EXPECT_EQ(timeutil::FormatDateTime(slices[i].end), c.days[i] + " 23:59:59");
    }
  }
}

TEST(BatchTaskFaultRecord, IndexesInsidePeriodOnly) {
  ScopedOverride callable(repositories::QueryFaultRecordCallableList, [](int64_t, const std::string&) {
    return Result<std::vector<dto::FaultRecordCallableInfo>>(
        std::vector<dto::FaultRecordCallableInfo>{{.idx = 3, .failureTime = "2024-5-1 3:4:5"},
                                                  {.idx = 4, .failureTime = "2024-05-09 00:00:00"},
                                                  {.idx = 5, .failureTime = "2024-05-08 23:59:59"}});
  });
  std::vector<BatchDownloadFileTaskInfo> list;
  ASSERT_TRUE(
      jobs::requestCallFaultRecord(list, 1, "SN1", At("2024-05-01 00:00:00"), At("2024-05-08 23:59:59")));
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].FileSupType, "3,5");
  EXPECT_EQ(list[0].Date, "2024-05-01 00:00:00,2024-05-08 23:59:59");
  EXPECT_EQ(list[0].DevType, 1);
  EXPECT_EQ(list[0].FileType, "FaultRecord");
}

TEST(BatchTaskFaultRecord, UnreadableFailureTimeFails) {
  for (const char* bad : {"2024-05-01", "2024-05 01:02:03", "2024-0x-01 00:00:00"}) {
    ScopedOverride callable(repositories::QueryFaultRecordCallableList, [bad](int64_t, const std::string&) {
      return Result<std::vector<dto::FaultRecordCallableInfo>>(
          std::vector<dto::FaultRecordCallableInfo>{{.idx = 1, .failureTime = bad}});
    });
    std::vector<BatchDownloadFileTaskInfo> list;
    EXPECT_FALSE(
        jobs::requestCallFaultRecord(list, 1, "SN1", At("2024-05-01 00:00:00"), At("2024-05-01 23:59:59")))
        << bad;
    EXPECT_TRUE(list.empty());
  }
}

// Captures what the task does with the record and the device calls.
struct TaskFixture : ::testing::Test {
  std::vector<std::pair<std::string, std::vector<std::string>>> progress;
  std::vector<BatchDownloadFileTaskInfo> calls;
  std::vector<std::string> failedReasons;

  ScopedOverride<decltype(repositories::UpdateBatchDownloadResult)> update{
      repositories::UpdateBatchDownloadResult,
      [this](const std::string& p, const std::vector<std::string>& r, const domain::ObjectId&) -> Status {
        progress.emplace_back(p, r);
        return {};
      }};
  ScopedOverride<decltype(jobs::CreateCallVorraFileTask)> create{
      jobs::CreateCallVorraFileTask,
      [this](const std::vector<BatchDownloadFileTaskInfo>& l, const std::string&) -> Status {
        calls = l;
        return {};
      }};
  ScopedOverride<decltype(repositories::GetBatchDownloadCallFileTaskStandbyList)> standby{
      repositories::GetBatchDownloadCallFileTaskStandbyList,
      [](const std::string&) { return Result<redis::CallFileTasks>(redis::CallFileTasks{}); }};
  ScopedOverride<decltype(repositories::GetBatchDownloadCallFileTaskFailedList)> failed{
      repositories::GetBatchDownloadCallFileTaskFailedList, [this](const std::string&) {
        redis::CallFileTasks m;
        for (std::size_t i = 0; i < failedReasons.size(); ++i)
          m[std::to_string(i)] = BatchDownloadFileTaskInfo{.Result = -1, .Reason = failedReasons[i]};
        return Result<redis::CallFileTasks>(m);
      }};
  ScopedOverride<decltype(repositories::DeleteBatchDownloadCallFileTaskList)> del{
      repositories::DeleteBatchDownloadCallFileTaskList, [](const std::string&) {}};
  ScopedOverride<decltype(repositories::QueryFaultRecordCallableList)> callable{
      repositories::QueryFaultRecordCallableList, [](int64_t, const std::string&) {
        return Result<std::vector<dto::FaultRecordCallableInfo>>(std::vector<dto::FaultRecordCallableInfo>{});
      }};
  ScopedOverride<decltype(repositories::QuerySiteBaseInfoList)> baseInfo{
      repositories::QuerySiteBaseInfoList, [](const std::vector<std::string>&, uint64_t, uint64_t) {
        domain::VorraResponse<std::vector<dto::SiteBaseInfo>> r;
        r.code = 200;
        r.result = std::vector<dto::SiteBaseInfo>{{.sarnexSn = "SA, SB,,"}};
        return Result<decltype(r)>(r);
      }};

  domain::TaskBatchDownload Task(std::vector<std::string> period) {
    domain::TaskBatchDownload t;
    t.Id = "65f000000000000000000001";
    t.Sn = {"SN1", "SN2"};
    t.TimePeriod = std::move(period);
    return t;
  }
};

TEST_F(TaskFixture, BadPeriodsEndInErrorWithTheReason) {
  struct Case {
    std::vector<std::string> period;
    std::string reason;
  } cases[] = {
      {{"2024-05-02", "2024-05-01"}, "startTime > endTime"},
      {{"2024-5-1", "2024-05-01"}, ""},
      {{"2024-05-01"}, ""},  // one entry only: read as a bad end day, never past the list
      {{}, ""},
  };
  for (const auto& c : cases) {
    progress.clear();
    auto task = Task(c.period);
    task.Options.EmsLogs = {"EmsRunLog"};
    EXPECT_FALSE(jobs::handleTaskBatchDownload(task));
    ASSERT_EQ(progress.size(), 2U);
    EXPECT_EQ(progress[0].first, "running");
    EXPECT_EQ(progress[1].first, "error");
    ASSERT_EQ(progress[1].second.size(), 1U);
    if (!c.reason.empty()) {
      EXPECT_EQ(progress[1].second[0], c.reason);
    }
    EXPECT_FALSE(progress[1].second[0].empty());
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(TaskFixture, CallListSiteByDayByTypeThenFaultRecords) {
  auto task = Task({"2024-05-01", "2024-05-03"});
  task.Options.EmsLogs = {"EmsRunLog", "EmsBattLog"};
  task.Options.FaultRecord = true;
  failedReasons = {"r1", "r2"};
  ASSERT_TRUE(jobs::handleTaskBatchDownload(task));
  ASSERT_EQ(calls.size(), 12U + 6U);
  EXPECT_EQ(calls[0], (BatchDownloadFileTaskInfo{.DevType = -1,
                                                 .Sn = "SN1",
                                                 .Date = "2024-05-01",
                                                 .FileType = "EmsLog",
                                                 .FileSupType = "EmsRunLog"}));
  EXPECT_EQ(calls[1].FileSupType, "EmsBattLog");
  EXPECT_EQ(calls[2].Date, "2024-05-02");
  EXPECT_EQ(calls[6].Sn, "SN2");
  // Gateway first, then the sub-devices with spaces trimmed and empty parts skipped.
  std::vector<std::pair<int64_t, std::string>> fault;
  for (std::size_t i = 12; i < calls.size(); ++i) fault.emplace_back(calls[i].DevType, calls[i].Sn);
  EXPECT_EQ(fault, (std::vector<std::pair<int64_t, std::string>>{
                       {1, "SN1"}, {0, "SA"}, {0, "SB"}, {1, "SN2"}, {0, "SA"}, {0, "SB"}}));
  ASSERT_EQ(progress.back().first, "failed");
  auto reasons = progress.back().second;
  std::ranges::sort(reasons);
  EXPECT_EQ(reasons, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(TaskFixture, NothingAskedEndsCompleteWithoutCalls) {
  ASSERT_TRUE(jobs::handleTaskBatchDownload(Task({"2024-05-01", "2024-05-01"})));
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(progress.back().first, "complete");
  EXPECT_TRUE(progress.back().second.empty());
}

// A stop while the task waits for its calls ends the wait within a second, whatever the pause between two
// looks, and leaves the record as it is for the run that takes the calls over. A waiting call whose hash
// is gone is given up with its reason on the way.
TEST_F(TaskFixture, StopWhileWaitingLeavesTheRecordForTheNextRun) {
  std::vector<std::pair<std::string, std::string>> recorded;
  ScopedOverride open(repositories::GetBatchDownloadCallFileTaskStandbyList, [](const std::string&) {
    return Result<redis::CallFileTasks>(
        redis::CallFileTasks{{"SN1:1-0", {.Sn = "SN1", .FileType = "EmsLog"}},
                             {"SN1:2-0", {.Result = -1, .Reason = "k - No Data"}}});
  });
  ScopedOverride record(
      repositories::UpdateBatchDownloadCallFileResult,
      [&](const std::string&, const std::string& id, int64_t result, const std::string& reason) {
        EXPECT_EQ(result, -1);
        recorded.emplace_back(id, reason);
        return Status{};
      });
  ScopedOverride alive(repositories::DeviceCallHeartbeatAlive,
                       [](const std::string&) { return Result<bool>(true); });
  ScopedOverride pause(jobs::batchDownloadWaitInterval, std::chrono::milliseconds(60s));
  auto task = Task({"2024-05-01", "2024-05-01"});
  task.Options.EmsLogs = {"EmsRunLog"};

  std::stop_source stop;
  std::jthread asker([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = jobs::handleTaskBatchDownload(task, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(taskQueue::kInterrupted)) << st.error().message;
  ASSERT_EQ(progress.size(), 1U);
  EXPECT_EQ(progress[0].first, "running");
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::string>>{{"SN1:2-0", "k - No Data"}}));
}

// Sites collected side by side against a platform whose every query takes `delay`: the files go to the
// real object store, the record's path entries are captured per site, and each query logs a line naming its
// site, so the order of the printed lines shows whether sites were kept apart.
struct SiteSlots : TaskFixture {
  std::chrono::milliseconds delay = 20ms;
  std::string failingSite;  // its first power flow query fails
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> paths;  // per site, in the order they were recorded
  std::vector<std::string> queried;                       // sites, in the order their queries started
  std::atomic<int> inFlight = 0, mostInFlight = 0;

  void SetUp() override {
    VT_REQUIRE_ENV(endpoint, "VT_TEST_MINIO_ENDPOINT");
    static std::once_flag once;
    std::call_once(once, [&] {
      config::Config cfg;
      cfg.MinIoEndpoint = endpoint;
      cfg.MinioAccessKey = testenv::Get("VT_TEST_MINIO_ACCESS_KEY");
      cfg.MinioSecretKey = testenv::Get("VT_TEST_MINIO_SECRET_KEY");
      cfg.MinioBucketName = "vt-batchsites-" + std::to_string(std::random_device{}() % 1000000000);
      ASSERT_TRUE(minio::InitClient(cfg));
    });
  }

  // One platform query of `sn`: counted, logged on the calling thread, then slow.
  void Query(const std::string& sn, std::string_view what) {
    {
      std::lock_guard l(mu);
      queried.push_back(sn);
    }
    const int now = ++inFlight;
    for (int seen = mostInFlight.load(); now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
    }
    logger::Log().Info("fake query [" + sn + "]", {logger::String("what", what)});
    std::this_thread::sleep_for(delay);
    --inFlight;
  }
  Status Path(const std::string& sn, const std::string& what) {
    std::lock_guard l(mu);
    paths[sn].push_back(what);
    return {};
  }

  ScopedOverride<decltype(repositories::QuerySitePowerFlow)> powerFlow{
      repositories::QuerySitePowerFlow, [this](const std::string& sn, sys_seconds) {
        Query(sn, "powerFlow");
        if (sn == failingSite)
          return Result<domain::VorraResponseA<dto::SitePowerFlow>>(Fail("platform down for " + sn));
        domain::VorraResponseA<dto::SitePowerFlow> r;
        r.result = dto::SitePowerFlow{.deviceTimeArray = {"2024-05-01 00:00:00"}, .socArray = {50}};
        return Result<decltype(r)>(r);
      }};
  ScopedOverride<decltype(repositories::QueryMqttLogListOnTimeRange)> mqtt{
      repositories::QueryMqttLogListOnTimeRange,
      [this](const std::string& sn, const std::string& type, sys_seconds start, sys_seconds) {
        Query(sn, "mqtt");
        return Result<std::vector<dto::MqttLogItem>>(
            std::vector<dto::MqttLogItem>{{.cmdType = type,
                                           .logData = R"({"sn":")" + sn + "\"}",
                                           .logTime = timeutil::FormatDateTime(start)}});
      }};
  ScopedOverride<decltype(repositories::QueryEventOrAlarmListOnTimeRange)> events{
      repositories::QueryEventOrAlarmListOnTimeRange,
      [this](const std::string& sn, sys_seconds, sys_seconds,
             int) -> Result<std::vector<dto::EventAlarmItem>> {
        Query(sn, "events");
        return std::vector<dto::EventAlarmItem>{{.cmdType = "1", .cmdName = "alarm", .gatewayId = sn}};
      }};
  ScopedOverride<decltype(repositories::QuerySystemUpdateLog)> system{
      repositories::QuerySystemUpdateLog, [this](const std::string& sn) {
        Query(sn, "update");
        return Result<std::vector<dto::SystemUpdateRecordInfo>>(std::vector<dto::SystemUpdateRecordInfo>{});
      }};
  ScopedOverride<decltype(repositories::QueryMirelUpdateLog)> mirel{
      repositories::QueryMirelUpdateLog, [](const std::string&) {
        return Result<std::vector<dto::MirelUpdateRecordInfo>>(std::vector<dto::MirelUpdateRecordInfo>{});
      }};
  ScopedOverride<decltype(repositories::InsertBatchDownloadPathPowerFlow)> pfPath{
      repositories::InsertBatchDownloadPathPowerFlow,
      [this](const std::string& sn, const std::string& day, const std::string& obj, const domain::ObjectId&) {
        return Path(sn, "pf " + day + " " + obj);
      }};
  ScopedOverride<decltype(repositories::InsertBatchDownloadPathMqttLogs)> mqttPath{
      repositories::InsertBatchDownloadPathMqttLogs,
      [this](const std::string& sn, const std::string& type, const std::string& day, const std::string& obj,
             const domain::ObjectId&) { return Path(sn, "mqtt " + type + " " + day + " " + obj); }};
  ScopedOverride<decltype(repositories::InsertBatchDownloadPathEventAlarm)> eventPath{
      repositories::InsertBatchDownloadPathEventAlarm,
      [this](const std::string& sn, const std::string& day, const std::string& obj, const domain::ObjectId&) {
        return Path(sn, "events " + day + " " + obj);
      }};
  ScopedOverride<decltype(repositories::InsertBatchDownloadPathUpdateLog)> updatePath{
      repositories::InsertBatchDownloadPathUpdateLog,
      [this](const std::string& sn, const std::string& obj, const domain::ObjectId&) {
        // The update log's name ends in the time it was written: "…/UpdateLog_<sn>_<day>_<time>.xlsx".
        return Path(sn, "update " + obj.substr(0, obj.rfind('_', obj.rfind('_') - 1)));
      }};

  domain::TaskBatchDownload Sites(std::size_t n) {
    auto t = Task({"2024-05-01", "2024-05-02"});
    t.Sn.clear();
    for (std::size_t i = 1; i <= n; ++i) t.Sn.push_back("SITE" + std::to_string(i));
    t.Options = {.PowerFlow = true, .MqttLogs = {"101", "102"}, .EventAlarm = true, .UpdateLog = true};
    return t;
  }

  struct Outcome {
    Status status;
    std::vector<std::pair<std::string, std::vector<std::string>>> progress;
    std::map<std::string, std::vector<std::string>> paths;
    std::vector<std::string> queried;
    std::string out;               // standard output
    std::vector<std::string> log;  // the sites of the "fake query" entries, in the order they were written
    int mostInFlight = 0;
  };

  Outcome RunAt(int slots, const domain::TaskBatchDownload& task, std::stop_token stop = {}) {
    ScopedOverride concurrency(jobs::batchSiteConcurrency, slots);
    progress.clear();
    paths.clear();
    queried.clear();
    mostInFlight = 0;
    testenv::ScopedLogCapture log;
    ::testing::internal::CaptureStdout();
    Outcome o{.status = jobs::handleTaskBatchDownload(task, stop)};
    o.out = ::testing::internal::GetCapturedStdout();
    o.progress = progress;
    o.paths = paths;
    o.queried = queried;
    o.mostInFlight = mostInFlight;
    for (const auto& e : log->Entries())
      if (const auto at = e.find("fake query ["); at != std::string::npos)
        o.log.push_back(e.substr(at + 12, e.find(']', at) - at - 12));
    return o;
  }
};

// The same files under the same names, the same record and the same printed lines, one site at a time or
// four; at four the queries of several sites really overlap, and the lines of each site stay together in
// the record's order.
TEST_F(SiteSlots, FourSlotsCollectWhatOneDoesWithLinesInRecordOrder) {
  const auto task = Sites(6);
  const Outcome one = RunAt(1, task);
  const Outcome four = RunAt(4, task);
  ASSERT_TRUE(one.status) << one.status.error().message;
  ASSERT_TRUE(four.status) << four.status.error().message;
  EXPECT_EQ(one.mostInFlight, 1);
  EXPECT_GT(four.mostInFlight, 1);
  EXPECT_LE(four.mostInFlight, 4);

  EXPECT_EQ(four.progress, one.progress);
  EXPECT_EQ(four.progress.back().first, "complete");
  ASSERT_EQ(one.paths.size(), 6U);
  EXPECT_EQ(four.paths, one.paths);
  // Per site and day: the power flow page, two MQTT workbooks and the event workbook; then the update log.
  EXPECT_EQ(one.paths.at("SITE3").size(), 2U * 4U + 1U);
  for (const auto& line : one.paths.at("SITE3")) {
    const std::string name = line.substr(line.rfind(' ') + 1);
    if (line.starts_with("update ")) {
      EXPECT_EQ(name, "BatchDownloadData/SITE3/UpdateLog/UpdateLog_SITE3");
      continue;
    }
    EXPECT_TRUE(name.starts_with("BatchDownloadData/SITE3/")) << name;
    EXPECT_TRUE(minio::GetObject(name)) << name;
  }

  EXPECT_EQ(four.out, one.out);
  // Log lines: six runs of one site each, in the record's order (queries per site: 2 power flow, 4 MQTT,
  // 2 event & alarm, 1 update log).
  std::vector<std::string> expected;
  for (const auto& sn : task.Sn) expected.insert(expected.end(), 9, sn);
  EXPECT_EQ(one.log, expected);
  EXPECT_EQ(four.log, expected);
}

// The first failing site in the record's order decides the record exactly as one slot at a time does; no
// slot starts a site after it, and sites listed after it give up at their next query.
TEST_F(SiteSlots, FailingSiteFailsTheRecordAsOneSlotDoes) {
  const auto task = Sites(8);
  failingSite = "SITE2";
  const Outcome one = RunAt(1, task);
  const Outcome four = RunAt(4, task);
  ASSERT_FALSE(one.status);
  ASSERT_FALSE(four.status);
  EXPECT_EQ(four.status.error().message, one.status.error().message);
  EXPECT_EQ(four.progress, one.progress);
  ASSERT_EQ(one.progress.size(), 2U);
  EXPECT_EQ(one.progress[1].first, "error");
  EXPECT_EQ(one.progress[1].second, std::vector<std::string>{"platform down for SITE2"});
  // The site before the failing one completes at both.
  EXPECT_EQ(four.paths.at("SITE1"), one.paths.at("SITE1"));
  for (const auto& sn : four.queried) EXPECT_LE(sn, std::string("SITE4")) << sn;
  // Whatever ran, its lines are printed by site in the record's order.
  EXPECT_TRUE(std::ranges::is_sorted(four.log)) << ::testing::PrintToString(four.log);
}

// A stop ends every slot at its next query: the run is interrupted, the record left as it is for the next
// run, and no slot starts a site after the stop.
TEST_F(SiteSlots, StopEndsEverySlotPromptly) {
  delay = 200ms;
  const auto task = Sites(8);  // 8 sites x 9 queries x 200 ms: about 4 s at four slots
  std::stop_source stop;
  std::jthread asker([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const Outcome four = RunAt(4, task, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1500ms);
  ASSERT_FALSE(four.status);
  EXPECT_TRUE(four.status.error().Is(taskQueue::kInterrupted)) << four.status.error().message;
  ASSERT_EQ(four.progress.size(), 1U);
  EXPECT_EQ(four.progress[0].first, "running");
  // Each slot ran at most its first two queries (one before the stop, one under way when it came).
  EXPECT_LE(four.queried.size(), 8U);
  for (const auto& sn : four.queried) EXPECT_LE(sn, std::string("SITE4")) << sn;
}

TEST(BatchTaskUpdateLog, SystemAndMirelEntries) {
  ScopedOverride sys(repositories::QuerySystemUpdateLog, [](const std::string&) {
    return Result<std::vector<dto::SystemUpdateRecordInfo>>(std::vector<dto::SystemUpdateRecordInfo>{
        {.id = 7, .orderNo = "SH01", .name = "pkg", .upgradeTime = "2024-05-01 20:00:00", .result = 5}});
  });
  ScopedOverride detail(repositories::QuerySystemUpdateLogDetail, [](int64_t) {
    dto::SystemUpdateDetailInfo other{.gatewayId = "OTHER"};
    dto::SystemUpdateDetailInfo mine{.gatewayId = "SN1"};
    mine.ibgVersionNew = {
        {.type = "ems", .oldVersion = "1", .version = "2"},
        {.type = "grp",
         .children = std::vector<dto::IbgVersionChild>{{.type = "c1", .oldVersion = "a", .version = "b"}}},
        // A child list that is present but empty gives no line at all.
        {.type = "bare", .oldVersion = "3", .version = "4", .children = std::vector<dto::IbgVersionChild>{}}};
    mine.sonNewDevices = {
        {.cellixSn = "C1",
         .firstList = {
             {.secondlist = {{.thirdlist = {{.subType = "bms", .version = "9", .oldVersion = "8"}}}}}}}};
    return Result<std::vector<dto::SystemUpdateDetailInfo>>(std::vector{other, mine});
  });
  auto entries = jobs::SystemUpdateEntries("SN1");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1U);
  const auto& e = (*entries)[0];
  EXPECT_EQ(e.triggerType, "Span Auto");
  EXPECT_EQ(e.updateTime, "2024-05-02 04:00:00");
  EXPECT_EQ(e.result, "unknown(5)");
  EXPECT_EQ(e.gateVerList,
            (std::vector<jobs::BatchDownloadUpdateLogVersionInfo>{{"ems", "1", "2"}, {"c1", "a", "b"}}));
  ASSERT_EQ(e.subVerList.size(), 1U);
  EXPECT_EQ(e.subVerList[0].devVerList,
            (std::vector<jobs::BatchDownloadUpdateLogVersionInfo>{{"bms", "8", "9"}}));

  ScopedOverride mirel(repositories::QueryMirelUpdateLog, [](const std::string&) {
    return Result<std::vector<dto::MirelUpdateRecordInfo>>(std::vector<dto::MirelUpdateRecordInfo>{
        {.mirelSn = "M1", .orderNo = "CH9", .gatewayId = "G", .upgradeResult = -1}});
  });
  auto m = jobs::MirelUpdateEntries("SN1");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].result, "Fault");
  EXPECT_EQ((*m)[0].triggerType, "Auto");
  EXPECT_EQ((*m)[0].gateSn, "SN1");
}

TEST(BatchWriters, PureHelpers) {
  const std::pair<int, const char*> cols[] = {{1, "A"},    {26, "Z"},    {27, "AA"},    {28, "AB"},
                                              {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (auto [n, letters] : cols) EXPECT_EQ(jobs::ColumnName(n).value_or("?"), letters) << n;
  EXPECT_FALSE(jobs::ColumnName(0));
  EXPECT_FALSE(jobs::ColumnName(16385));

  EXPECT_EQ(jobs::FileExtension("log.tar.gz"), ".tar.gz");
  EXPECT_EQ(jobs::FileExtension("log"), "");
  EXPECT_EQ(jobs::UrlBaseName("https://h/a/b/log.tar.gz/"), "log.tar.gz");
  EXPECT_EQ(jobs::UrlBaseName("/"), "");

  for (auto [no, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"CH1", "Auto"}, {"DH", "Manual"}, {"SH2", "Span Auto"}, {"C", "unknown"}, {"", "unknown"}})
    EXPECT_EQ(jobs::TriggerType(no), want) << no;

  EXPECT_EQ(jobs::BatchDownloadObjectName("SN1", "EventAlarm", "EventAlarm_20240501.xlsx").value_or(""),
            "BatchDownloadData/SN1/EventAlarm/EventAlarm_20240501.xlsx");
  for (auto [sn, file] : std::initializer_list<std::pair<const char*, const char*>>{
           {"..", "f.xlsx"}, {"/etc", "f"}, {"SN1", "../x"}, {"a/../../b", "f"}, {"", "f"}})
    EXPECT_FALSE(jobs::BatchDownloadObjectName(sn, "MQTT", file)) << sn << " " << file;
}

TEST(BatchWriters, PageScriptEscapesPlatformText) {
  boost::json::value v =
      boost::json::object{{"name", "</script><script>alert(1)</script>\xE2\x80\xA8x\xE2\x80\xA9"}};
  const std::string out = echart::ScriptSafeJson(v);
  EXPECT_EQ(out.find("</"), std::string::npos);
  EXPECT_NE(out.find("<\\/script>"), std::string::npos);
  EXPECT_NE(out.find("\\u2028x\\u2029"), std::string::npos);

  dto::SitePowerFlow pf;
  pf.deviceTimeArray = {"2024-05-01 00:00:00", "</script>"};
  pf.socArray = {50.5F};
  const std::string page = jobs::RenderPowerFlowPage(pf);
  EXPECT_EQ(page.find("</script>\""), std::string::npos);
  const auto at = page.find("let option = ");
  ASSERT_NE(at, std::string::npos);
  const auto line = page.substr(at + 13, page.find(";\n", at) - at - 13);
  auto options = boost::json::parse(line);
  const auto& series = options.at("series").as_array();
  ASSERT_EQ(series.size(), 6U);
  EXPECT_EQ(series[5].at("name"), "SOC");
  EXPECT_EQ(series[5].at("data").at(0).at("value").at(1).to_number<double>(), 50.5);
  EXPECT_TRUE(series[5].at("data").at(1).at("value").at(1).is_null());
  EXPECT_EQ(series[0].at("itemStyle").at("color"), "#F1A502");
  EXPECT_NE(page.find("[\"<\\/script>\",null]"), std::string::npos);
  EXPECT_NE(page.find("\"shine\""), std::string::npos);
}

}  // namespace

namespace {

// A text over the format's cell limit is cut to it and written (libxlsxwriter alone refuses it and leaves
// the cell empty); a column out of range is refused.
TEST(BatchWriters, CellLimits) {
  testenv::TempDir dir;
  const std::string path = (dir.path() / "w.xlsx").string();
  lxw_workbook* wb = workbook_new(path.c_str());
  ASSERT_NE(wb, nullptr);
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  const std::string longText(40000, 'x');
  ASSERT_NE(worksheet_write_string(ws, 5, 0, longText.c_str(), nullptr), LXW_NO_ERROR);  // the library alone
  EXPECT_TRUE(jobs::excelSetCellValue(ws, 1, 1, longText));
  EXPECT_TRUE(jobs::excelSetCellValue(ws, 2, 1, std::string(jobs::kMaxCellChars, 'y')));
  EXPECT_TRUE(jobs::excelSetCellValue(ws, 3, 1, 42.0));
  EXPECT_FALSE(jobs::excelSetCellValue(ws, 0, 1, std::string("a")));
  EXPECT_FALSE(jobs::excelSetCellValue(ws, 16385, 1, std::string("a")));
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

}  // namespace
