// The batch download task on its own: day slices, the call list, the update-log entries, the progress
// moves, and the small pure pieces of the writers. Platform and record operations are replaced.
#include <gtest/gtest.h>

#include <boost/json.hpp>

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
