// Device file calls against the test Redis and S3 store, with the platform replaced: the call lists, the
// per-device workers (sequential per device, parallel across devices), failures, time-outs, the end of a
// worker racing new calls, the restart resume and the stalled-worker give-up.
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cache/redisx/redisx.hpp"
#include "config/config.hpp"
#include "jobs/batch_download_task.hpp"
#include "jobs/device_call.hpp"
#include "repositories/batch_download_facade.hpp"
#include "repositories/device_call_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "support/override.hpp"
#include "support/test_env.hpp"
#include "utils/minio/minio.hpp"

namespace {

using jobs::BatchDownloadFileTaskInfo;
using testenv::ScopedOverride;
using namespace std::chrono_literals;

// Up to nine random digits, put into serials and the bucket name so that runs sharing the servers
// don't meet each other's streams or objects.
std::string Tag() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 1000000000);
}

// Builds 24 hexadecimal digits, the text length of a MongoDB ObjectId: a fixed "65f0" and 20
// random ones.
std::string MainId() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string s = "65f0";
  while (s.size() < 24) s += "0123456789abcdef"[rng() % 16];
  return s;
}

// Fixture for the tests that run real workers against Redis. Its overrides last as long as the
// fixture object, so a test that starts workers has to wait for their end before it returns.
class DeviceCall : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
    VT_REQUIRE_ENV(endpoint, "VT_TEST_MINIO_ENDPOINT");
    ASSERT_TRUE(redisx::Init({.Addrs = {addr}, .DB = 12}));
    static std::once_flag once;
    // Redis is initialised for each test, but the object store client just once per process, so
    // the tests of one run share a single randomly named bucket.
    std::call_once(once, [&] {
      config::Config cfg;
      cfg.MinIoEndpoint = endpoint;
      cfg.MinioAccessKey = testenv::Get("VT_TEST_MINIO_ACCESS_KEY");
      cfg.MinioSecretKey = testenv::Get("VT_TEST_MINIO_SECRET_KEY");
      cfg.MinioBucketName = "vt-batchtask-" + Tag();
      ASSERT_TRUE(minio::InitClient(cfg));
    });
  }

  // Waits until the device streams are gone (their workers ended), so no worker outlives the overrides.
  static bool WaitWorkersEnded(const std::vector<std::string>& serials,
                               std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto streams = redis::ListDeviceCallStreams();
      // A failed listing counts as "not known yet" and is tried again, so a Redis error isn't
      // taken for the end of the workers.
      if (streams) {
        bool any = false;
        for (const auto& sn : serials)
          any =
              any || std::ranges::find(*streams, std::string(jobs::streamNamePrefix) + sn) != streams->end();
        if (!any) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A call leaves the standby list when its result is recorded, which can be before its worker has
  // ended. Tests therefore wait for this first and then for WaitWorkersEnded.
  static bool WaitStandbyEmpty(const std::string& mainId, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto s = repositories::GetBatchDownloadCallFileTaskStandbyList(mainId);
      if (s && s->empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::multiset<std::string> FailedReasons(const std::string& mainId) {
    // A multiset keeps repeated reasons and makes the comparison independent of the order in which
    // calls failed.
    std::multiset<std::string> out;
    auto f = repositories::GetBatchDownloadCallFileTaskFailedList(mainId);
    if (f)
      for (const auto& [id, t] : *f) out.insert(t.Reason);
    return out;
  }

  // Short times keep the tests fast. Polling every 20ms within 2s leaves room for roughly a
  // hundred looks, while the fake platform needs two, so a slow machine shouldn't cause a false
  // time-out.
  ScopedOverride<std::chrono::milliseconds> interval{jobs::deviceCallPollInterval, 20ms};
  ScopedOverride<std::chrono::milliseconds> timeout{jobs::deviceCallPollTimeout, 2s};
  ScopedOverride<std::chrono::milliseconds> block{jobs::deviceCallReadBlock, 100ms};
  ScopedOverride<std::chrono::milliseconds> gap{jobs::deviceWorkerStartGap, 5ms};
};

// Closes one call as done and one as failed, then checks that a closed call can't be closed again
// and that deletion clears the failed list.
TEST_F(DeviceCall, ListsRecordDoneAndFailedOnce) {
  const std::string main = MainId();
  redis::CallFileTasks tasks{
      {"1-1", {.Sn = "A", .Date = "2024-05-01", .FileType = "EmsLog", .FileSupType = "EmsRunLog"}},
      {"1-2", {.Sn = "A", .Date = "2024-05-02", .FileType = "EmsLog", .FileSupType = "EmsRunLog"}}};
  ASSERT_TRUE(repositories::CreateBatchDownloadCallFileTaskList(main, tasks));
  auto open = repositories::GetBatchDownloadCallFileTaskStandbyList(main);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 2U);
  EXPECT_EQ(open->at("1-2").Date, "2024-05-02");
  EXPECT_EQ(open->at("1-2").Result, 0);

  ASSERT_TRUE(repositories::UpdateBatchDownloadCallFileResult(main, "1-1", 1, ""));
  ASSERT_TRUE(repositories::UpdateBatchDownloadCallFileResult(main, "1-2", -1, "boom"));
  // 1-2 left the standby list with its first result, so this success is refused. The checks below
  // confirm that the recorded -1 and "boom" are still there.
  auto again = repositories::UpdateBatchDownloadCallFileResult(main, "1-2", 1, "");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("中不存在1-2"), std::string::npos);
  EXPECT_TRUE(repositories::GetBatchDownloadCallFileTaskStandbyList(main)->empty());
  auto failed = repositories::GetBatchDownloadCallFileTaskFailedList(main);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1U);
  EXPECT_EQ(failed->at("1-2").Result, -1);
  EXPECT_EQ(failed->at("1-2").Reason, "boom");
  repositories::DeleteBatchDownloadCallFileTaskList(main);
  // Reading a deleted list succeeds with an empty map; a missing list is not an error.
  EXPECT_TRUE(repositories::GetBatchDownloadCallFileTaskFailedList(main)->empty());
}

// A scripted platform: EMS calls become ready on the second look; at most one call per device in flight.
struct FakePlatform {
  // Device workers call the fakes from their own threads, so the maps and emsPaths are guarded by
  // this mutex. Tests take it too before they read the counters.
  std::mutex mu;
  // inFlight and maxInFlight are keyed by serial; looks is keyed by serial, day and code together,
  // so separate calls become ready independently.
  std::map<std::string, int> inFlight, maxInFlight, looks;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> emsPaths;
  std::atomic<bool> neverReady{false};

  // The lambdas hold this, so the object must stay where it is and outlive the workers that may
  // call them.
  ScopedOverride<decltype(repositories::QueryCallEmsLog)> call{
      repositories::QueryCallEmsLog, [this](const std::string& sn, const std::string&, int64_t) -> Status {
        std::lock_guard l(mu);
        // A call counts as in flight from here until its file is downloaded. If a device got a
        // second call before that download, its maximum would become 2.
        maxInFlight[sn] = std::max(maxInFlight[sn], ++inFlight[sn]);
        return {};
      }};
  ScopedOverride<decltype(repositories::QueryEmsLogCallRecord)> record{
      repositories::QueryEmsLogCallRecord,
      [this](const std::string& sn, const std::string& day,
             int64_t code) -> Result<domain::EmsLogRecordInfo> {
        std::lock_guard l(mu);
        const std::string key = sn + day + std::to_string(code);
        domain::EmsLogRecordInfo r;
        // The first look returns 0 and the second 1. With neverReady set, the condition stops
        // early and status stays 0 however often the worker asks.
        r.status = (!neverReady && ++looks[key] >= 2) ? 1 : 0;
        // The URL carries the serial because the download fake receives nothing else to tell the
        // devices apart.
        r.fileUrl = "https://files.example/dl/" + sn + "/log.tar.gz";
        r.callTime = "2024-05-01 10:00:00";
        return r;
      }};
  ScopedOverride<decltype(repositories::QueryDownloadEmsLogFile)> download{
      repositories::QueryDownloadEmsLogFile, [this](const std::string& url) -> Result<std::string> {
        std::lock_guard l(mu);
        // Cuts out the text between the fixed prefix and the last slash, which is the serial
        // placed there by the record fake.
        const std::string sn = url.substr(std::string("https://files.example/dl/").size(),
                                          url.rfind('/') - std::string("https://files.example/dl/").size());
        --inFlight[sn];
        return "bytes of " + url;
      }};
  ScopedOverride<decltype(repositories::InsertBatchDownloadPathEmsLogs)> path{
      repositories::InsertBatchDownloadPathEmsLogs,
      [this](const std::string& sn, const std::string& day, const std::string& type, const std::string& obj,
             const domain::ObjectId&) -> Status {
        std::lock_guard l(mu);
        emsPaths.emplace_back(sn, day, type, obj);
        return {};
      }};
};

// Four valid calls, two days for each of two devices, are mixed with three broken ones, to show
// that a failed call doesn't stop the others in its device's queue.
TEST_F(DeviceCall, TwoDevicesInParallelOneCallAtATimeEach) {
  FakePlatform fake;
  const std::string a = "A" + Tag(), b = "B" + Tag(), main = MainId();
  std::vector<BatchDownloadFileTaskInfo> list;
  for (const auto& sn : {a, b})
    for (const char* day : {"2024-05-01", "2024-05-02"})
      list.push_back(
          {.DevType = -1, .Sn = sn, .Date = day, .FileType = "EmsLog", .FileSupType = "EmsAwsLog"});
  list.push_back(
      {.DevType = -1, .Sn = a, .Date = "2024-05-01", .FileType = "EmsLog", .FileSupType = "Bogus"});
  // This date has no comma and fails as a time range. The next entry's "x,y" gets past that check,
  // so its failure comes from the index list, where 1 parses and z doesn't.
  list.push_back(
      {.DevType = 1, .Sn = b, .Date = "2024-05-01 00:00:00", .FileType = "FaultRecord", .FileSupType = "1"});
  list.push_back({.DevType = 1, .Sn = b, .Date = "x,y", .FileType = "FaultRecord", .FileSupType = "1,z"});

  ASSERT_TRUE(jobs::CreateCallVorraFileTaskImpl(list, main));
  ASSERT_TRUE(WaitStandbyEmpty(main));
  // Once both workers have ended, the counters are final and the fake can be destroyed without a
  // late call into it.
  ASSERT_TRUE(WaitWorkersEnded({a, b}));

  EXPECT_EQ(
      FailedReasons(main),
      (std::multiset<std::string>{
          "handle task CallEmsLog error - logType不存在，logType=Bogus",
          "handle task CallFaultRecord timeRange error - timeRange: 2024-05-01 00:00:00",
          "handle task CallFaultRecord indexStrList error - indexStrList: 1,z - err: strconv.Atoi: parsing "
          "\"z\": invalid syntax"}));
  std::lock_guard l(fake.mu);
  // Exactly 1 shows that the device was called and that no second call began before the first
  // one's download.
  EXPECT_EQ(fake.maxInFlight[a], 1);
  EXPECT_EQ(fake.maxInFlight[b], 1);
  // One path per valid call; the three broken ones don't get as far as recording a path.
  ASSERT_EQ(fake.emsPaths.size(), 4U);
  // The two workers race, so the first entry can belong to either device. The expected name is
  // built from the entry's own serial and day.
  const auto& [sn, day, type, obj] = fake.emsPaths[0];
  // The fake's callTime names no zone. The object name carries it as epoch seconds read in Los
  // Angeles time: 10:00 PDT is 17:00 UTC.
  const int64_t t = 1714582800;  // 2024-05-01 10:00:00 in Los Angeles (PDT)
  EXPECT_EQ(obj, "BatchDownloadData/" + sn + "/EmsLogs/EmsLog_" + sn + "_EmsAwsLog_" +
                     (day == "2024-05-01" ? "2024_05_01_" : "2024_05_02_") + std::to_string(t) + ".tar.gz");
  // Reads the object back from the store, so the recorded path is shown to lead to uploaded data
  // and not just to be well formed.
  auto stored = minio::GetObject(obj);
  ASSERT_TRUE(stored) << stored.error().message;
}

TEST_F(DeviceCall, PollTimeOutThreeTimesRecordsTheReason) {
  FakePlatform fake;
  fake.neverReady = true;
  // Replaces the fixture's 2s for this test. At one look every 20ms, 70ms allows just a few before
  // the poll gives up.
  ScopedOverride shortTimeout(jobs::deviceCallPollTimeout, 70ms);
  const std::string sn = "T" + Tag(), main = MainId();
  ASSERT_TRUE(jobs::CreateCallVorraFileTaskImpl(
      {{.DevType = -1, .Sn = sn, .Date = "2024-05-01", .FileType = "EmsLog", .FileSupType = "EmsRunLog"}},
      main));
  ASSERT_TRUE(WaitStandbyEmpty(main));
  ASSERT_TRUE(WaitWorkersEnded({sn}));
  EXPECT_EQ(FailedReasons(main), (std::multiset<std::string>{"召唤结果轮询超时"}));
}

// Calls appended while the device's worker is finding its stream empty and ending are never lost.
TEST_F(DeviceCall, CallsRacingTheWorkersEndAreAllRecorded) {
  FakePlatform fake;
  // The worker's blocking read now ends after 5ms, while the pauses between calls below last 0 to
  // 11ms. Some calls thus meet a worker still reading and others one that is ending or gone.
  ScopedOverride shortBlock(jobs::deviceCallReadBlock, 5ms);
  ScopedOverride fast(jobs::deviceCallPollInterval, 1ms);
  const std::string sn = "R" + Tag(), main = MainId();
  std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < 25; ++i) {
    // Pads the day to two digits: i = 8 gives 2024-06-09 and i = 9 gives 2024-06-10. Distinct days
    // give each call its own counter in looks.
    const std::string day = "2024-06-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
    ASSERT_TRUE(jobs::CreateCallVorraFileTaskImpl(
        {{.DevType = -1, .Sn = sn, .Date = day, .FileType = "EmsLog", .FileSupType = "EmsRunLog"}}, main));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 12));
  }
  ASSERT_TRUE(WaitStandbyEmpty(main));
  ASSERT_TRUE(WaitWorkersEnded({sn}));
  EXPECT_TRUE(FailedReasons(main).empty());
  std::lock_guard l(fake.mu);
  // One path for each of the 25 calls: fewer would mean a lost call, more a call handled twice.
  EXPECT_EQ(fake.emsPaths.size(), 25U);
}

// A call delivered to the worker before a crash and never acknowledged is taken up at start-up.
TEST_F(DeviceCall, ResumeReadsPendingEntriesFirst) {
  FakePlatform fake;
  const std::string sn = "P" + Tag(), main = MainId();
  const std::string stream = std::string(jobs::streamNamePrefix) + sn;
  // Starting the group at ID 0 makes it deliver entries from the beginning of the stream,
  // including ones added before the group existed.
  ASSERT_TRUE(redisx::XGroupCreate(stream, jobs::callGroupName, "0") || true);
  auto id = redisx::XAdd(
      stream,
      redisx::FieldValues{
          {"payload",
           R"({"devType":-1,"sn":")" + sn +
               R"(","date":"2024-05-01","fileType":"EmsLog","fileSubType":"EmsRunLog","result":0,"reason":""})"},
          {"taskInfo", R"({"mainTaskId":")" + main + R"("})"}});
  ASSERT_TRUE(id);
  // The standby list is keyed by the stream entry's ID, which Redis assigns in XAdd, so the entry
  // has to be added first.
  ASSERT_TRUE(repositories::CreateBatchDownloadCallFileTaskList(
      main, {{*id, {.Sn = sn, .Date = "2024-05-01", .FileType = "EmsLog", .FileSupType = "EmsRunLog"}}}));
  // Reading with ">" under the workers' own group and consumer name moves the entry to that
  // consumer's pending list. Without an acknowledgement it stays there, and a later ">" read
  // wouldn't return it.
  auto delivered = redisx::XReadGroup(jobs::callGroupName, jobs::callConsumerID, {{stream, ">"}}, 1, 100ms);
  ASSERT_TRUE(delivered);  // now pending: the crashed worker's entry

  // Only this test's stream: other test processes share the Redis server.
  auto streams = redis::ListDeviceCallStreams();
  ASSERT_TRUE(streams);
  ASSERT_TRUE(std::ranges::find(*streams, stream) != streams->end());
  jobs::ResumeDeviceCallWorkers({stream});
  ASSERT_TRUE(WaitStandbyEmpty(main));
  ASSERT_TRUE(WaitWorkersEnded({sn}));
  EXPECT_TRUE(FailedReasons(main).empty());
  std::lock_guard l(fake.mu);
  // One path shows that the pending entry was taken up and was not run a second time as a new one.
  EXPECT_EQ(fake.emsPaths.size(), 1U);
}

TEST_F(DeviceCall, UndecodableMessageIsRecordedFailed) {
  const std::string sn = "U" + Tag(), main = MainId();
  const std::string stream = std::string(jobs::streamNamePrefix) + sn;
  (void)redisx::XGroupCreate(stream, jobs::callGroupName, "0");
  // Just the payload is broken. taskInfo stays valid JSON, since it names the main task under
  // which the failure is recorded.
  auto id = redisx::XAdd(stream, redisx::FieldValues{{"payload", "{not json"},
                                                     {"taskInfo", R"({"mainTaskId":")" + main + R"("})"}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(repositories::CreateBatchDownloadCallFileTaskList(main, {{*id, {.Sn = sn}}}));
  // The message was written by hand, so the worker is started directly and not through
  // CreateCallVorraFileTaskImpl.
  jobs::startTaskQueueWorker(sn);
  ASSERT_TRUE(WaitStandbyEmpty(main));
  ASSERT_TRUE(WaitWorkersEnded({sn}));
  auto reasons = FailedReasons(main);
  ASSERT_EQ(reasons.size(), 1U);
  // Compares the fixed prefix alone, because the rest of the text comes from the JSON parser.
  EXPECT_TRUE(reasons.begin()->starts_with("unmarshal payload error - ")) << *reasons.begin();
}

// Two open calls differ in their device's heartbeat: one is fresh for 60s, the other was never
// set. No worker runs, so the change in the lists comes from FailStalledCallFileTasks itself and
// no waiting is needed.
TEST_F(DeviceCall, SilentWorkerGivesUpOnlyItsCalls) {
  const std::string alive = "L" + Tag(), dead = "D" + Tag(), main = MainId();
  redis::CallFileTasks tasks{{"1-1", {.Sn = alive, .FileType = "EmsLog"}},
                             {"1-2", {.Sn = dead, .FileType = "EmsLog"}}};
  ASSERT_TRUE(repositories::CreateBatchDownloadCallFileTaskList(main, tasks));
  ASSERT_TRUE(redis::TouchCallFileHeartbeat(alive, 60s));
  ASSERT_TRUE(jobs::FailStalledCallFileTasks(main, tasks));
  auto open = repositories::GetBatchDownloadCallFileTaskStandbyList(main);
  ASSERT_TRUE(open);
  // The call of the device with a heartbeat stays open, and the other one moves to the failed list
  // with its serial in the reason.
  EXPECT_EQ(open->size(), 1U);
  EXPECT_TRUE(open->contains("1-1"));
  EXPECT_EQ(FailedReasons(main), (std::multiset<std::string>{"设备召唤任务无响应(sn=" + dead + ")"}));
}

}  // namespace
