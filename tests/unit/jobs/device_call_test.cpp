// Device file calls against the test Redis and S3 store, with the platform replaced: the call lists and
// the conditions of their scripts, the per-device workers (one call at a time per device, devices in
// parallel), failures, time-outs, the end of a worker racing new calls, adoption of a device whose lease is
// free, a stop in the middle of a call and its takeover, and the stalled-worker give-up.
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "cache/redisx/client.hpp"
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

using domain::BatchDownloadFileTaskInfo;
using testenv::ScopedOverride;
using namespace std::chrono_literals;

// Gives a random number of up to nine digits. Serials and the bucket name built from it keep runs
// that share the servers from meeting each other's keys; the generator is seeded once per process.
std::string Tag() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 1000000000);
}

// Builds 24 hex digits, a fixed "65f0" and 20 random ones, so each test writes its batch under
// keys of its own.
std::string MainId() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string s = "65f0";
  while (s.size() < 24) s += "0123456789abcdef"[rng() % 16];
  return s;
}

// Keys among `keys` that exist (-1 when Redis fails).
int64_t Exists(std::initializer_list<std::string> keys) {
  // One EXISTS for the whole list: the reply is a count, so a 0 for two keys proves that both are
  // gone.
  auto r = redisx::detail::Run(redisx::detail::Args{"EXISTS"}.AddAll(keys));
  return r ? (*r)->integer : -1;
}

// Redis itself answers -2 for a missing key and -1 for a key without expiry, so -3 is left to mark
// a failed command.
std::chrono::seconds Ttl(const std::string& key) {
  auto r = redisx::detail::Run(redisx::detail::Args{"TTL"}.Add(key));
  return std::chrono::seconds(r ? (*r)->integer : -3);
}

std::string Stream(const std::string& sn) {
  return std::string(redis::kDeviceStreamPrefix) + sn;
}

// Describes one EMS log call. Serial, day and sub-type are what the tests vary; two calls of a
// batch that agree in them are the same call to the append.
BatchDownloadFileTaskInfo Ems(const std::string& sn, const std::string& day,
                              const std::string& type = "EmsRunLog") {
  return {.DevType = -1, .Sn = sn, .Date = day, .FileType = "EmsLog", .FileSupType = type};
}

// Builds an append whose payload is the JSON of the very call that goes in `call`, so the stream
// entry and the batch record describe the same work. The 10 s lease outlasts the steps of a test
// unless the test shortens it.
redis::DeviceCallAppend AppendOf(const std::string& main, const BatchDownloadFileTaskInfo& t,
                                 const std::string& token) {
  return {.sn = t.Sn,
          .mainId = main,
          .payload = boost::json::serialize(boost::json::value_from(t)),
          .taskInfo = R"({"mainTaskId":")" + main + R"("})",
          .call = t,
          .token = token,
          .lease = 10s,
          .heartbeat = 10s};
}

// Fixture on a real Redis database and a real object store. The tests start workers, then watch
// the batch lists and stream keys until the workers have recorded their results and ended.
class DeviceCall : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
    VT_REQUIRE_ENV(endpoint, "VT_TEST_MINIO_ENDPOINT");
    ASSERT_TRUE(redisx::Init({.Addrs = {addr}, .DB = 12}));
    // The bucket name is random, so the client is set up once per process and later tests share
    // that bucket.
    static std::once_flag once;
    std::call_once(once, [&] {
      config::Config cfg;
      cfg.MinIoEndpoint = endpoint;
      cfg.MinioAccessKey = testenv::Get("VT_TEST_MINIO_ACCESS_KEY");
      cfg.MinioSecretKey = testenv::Get("VT_TEST_MINIO_SECRET_KEY");
      cfg.MinioBucketName = "vt-batchtask-" + Tag();
      ASSERT_TRUE(minio::InitClient(cfg));
    });
  }

  // Other test processes share the Redis server: the sweep sees only this test's devices.
  std::set<std::string> mine;
  // Guards `mine`, which the test thread fills while a sweep on another thread may be filtering by
  // it.
  std::mutex mineMu;
  void Mine(std::initializer_list<std::string> serials) {
    std::lock_guard l(mineMu);
    mine.insert(serials);
  }
  // The replacement calls the function in `redis`, not the replaced one in `repositories`, so it
  // does not call itself. It is declared after `mine` and `mineMu` because members are destroyed
  // in reverse order: the override goes before the set and the mutex it uses.
  ScopedOverride<decltype(repositories::ListActiveDevices)> active{
      repositories::ListActiveDevices, [this]() -> Result<std::vector<std::string>> {
        // Redis is asked before the lock is taken, so Mine() never waits for a network round trip.
        auto all = redis::ListActiveDevices();
        if (!all) return all;
        std::lock_guard l(mineMu);
        std::erase_if(*all, [&](const std::string& sn) { return !mine.contains(sn); });
        return all;
      }};

  // Time limits cut down to milliseconds and a few seconds, so that polling, retries and the end
  // of a worker fit in a short test. Tests that need another balance change single fields of the
  // copy.
  static jobs::DeviceCallOptions Fast() {
    return {.pollInterval = 20ms,
            .pollTimeout = 2s,
            .platformTimeout = 1s,
            .lease = 3s,
            .readBlock = 50ms,
            .errorPause = 50ms,
            .startGap = 5ms};
  }

  // Looks at the condition every 20 ms and gives up with false at the limit. The condition runs on
  // the calling thread, so it may take the fake's mutex but must not be called with that mutex
  // held.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A worker deletes its device's stream when it ends, so this waits for the workers of these
  // devices to finish. Exists gives -1 on a Redis failure, which is not 0 and so does not pass for
  // a deleted stream.
  static bool StreamsGone(const std::vector<std::string>& serials) {
    return WaitFor([&] {
      for (const auto& sn : serials) {
        if (Exists({Stream(sn)}) != 0) return false;
      }
      return true;
    });
  }

  // A call leaves the standby list when its result is recorded, whether success or failure, so an
  // empty list means the batch is done. A failed read counts as not yet empty and is tried again.
  static bool StandbyEmpty(const std::string& mainId) {
    return WaitFor([&] {
      auto s = repositories::GetBatchDownloadCallFileTaskStandbyList(mainId);
      return s && s->empty();
    });
  }

  // Collects the reasons without their call ids. Devices finish in no fixed order, so a multiset
  // is compared; it still tells one failure from two with the same text.
  static std::multiset<std::string> FailedReasons(const std::string& mainId) {
    std::multiset<std::string> out;
    auto f = repositories::GetBatchDownloadCallFileTaskFailedList(mainId);
    if (f)
      for (const auto& [id, t] : *f) out.insert(t.Reason);
    return out;
  }
};

// Three calls take three paths: 1-1 succeeds, 1-2 fails, and 1-3 stays waiting until its hash is
// deleted under it.
TEST_F(DeviceCall, ResultIsRecordedOnlyWhileTheCallWaits) {
  const std::string main = MainId();
  redis::CallFileTasks tasks{
      {"1-1", Ems("A", "2024-05-01")}, {"1-2", Ems("A", "2024-05-02")}, {"1-3", Ems("A", "2024-05-03")}};
  ASSERT_TRUE(repositories::CreateBatchDownloadCallFileTaskList(main, tasks));
  auto open = repositories::GetBatchDownloadCallFileTaskStandbyList(main);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 3U);
  EXPECT_EQ(open->at("1-2").Date, "2024-05-02");
  EXPECT_EQ(open->at("1-2").Result, 0);

  // Result 1 is a success and -1 a failure; either one takes the call out of the standby list.
  ASSERT_TRUE(repositories::UpdateBatchDownloadCallFileResult(main, "1-1", 1, ""));
  ASSERT_TRUE(repositories::UpdateBatchDownloadCallFileResult(main, "1-2", -1, "boom"));
  // A second result of either is refused and changes nothing.
  for (auto [id, result] : {std::pair{"1-1", -1}, std::pair{"1-2", 1}}) {
    auto again = repositories::UpdateBatchDownloadCallFileResult(main, id, result, "late");
    ASSERT_FALSE(again);
    // The refusal names the call: its text holds "中不存在" (does not exist in) followed directly by
    // the id, such as 1-1.
    EXPECT_NE(again.error().message.find(std::string("中不存在") + id), std::string::npos);
  }
  EXPECT_EQ(Exists({std::string(redis::kCallFilePrefix) + main + ":1-1"}), 0);  // a success leaves no hash

  // A waiting call whose hash is gone is listed as failed, with the key in its reason.
  ASSERT_TRUE(redisx::Del({std::string(redis::kCallFilePrefix) + main + ":1-3"}));
  open = repositories::GetBatchDownloadCallFileTaskStandbyList(main);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1U);
  EXPECT_EQ(open->at("1-3").Result, -1);
  EXPECT_TRUE(open->at("1-3").Reason.ends_with(":1-3 - No Data")) << open->at("1-3").Reason;

  auto failed = repositories::GetBatchDownloadCallFileTaskFailedList(main);
  ASSERT_TRUE(failed);
  // Call 1-3 was shown with Result -1 above, but reading the standby list did not move it: the
  // failed list still holds 1-2 alone.
  ASSERT_EQ(failed->size(), 1U);
  EXPECT_EQ(failed->at("1-2").Reason, "boom");
  for (const char* set : {"standby", "failed"}) {
    // Both sets must carry an expiry of more than 6 days. A set without expiry would answer -1 and
    // a missing one -2, and both fail this check.
    EXPECT_GT(Ttl(std::string(redis::kCallFilePrefix) + main + ":" + set), 24h * 6) << set;
  }
  repositories::DeleteBatchDownloadCallFileTaskList(main);
  EXPECT_TRUE(repositories::GetBatchDownloadCallFileTaskFailedList(main)->empty());
}

// The append queues a call once per batch, however often the batch runs, and takes a free lease.
TEST_F(DeviceCall, AppendQueuesEachCallOncePerBatch) {
  const std::string sn = "Q" + Tag(), main = MainId();
  // The second append repeats batch, call and token; the third changes the day and comes from
  // another token.
  auto first = repositories::AppendDeviceCall(AppendOf(main, Ems(sn, "2024-05-01"), "me"));
  auto again = repositories::AppendDeviceCall(AppendOf(main, Ems(sn, "2024-05-01"), "me"));
  auto other = repositories::AppendDeviceCall(AppendOf(main, Ems(sn, "2024-05-02"), "you"));
  ASSERT_TRUE(first && again && other);
  EXPECT_TRUE(first->queued && first->leaseOurs);
  EXPECT_FALSE(again->queued);
  EXPECT_EQ(again->callId, first->callId);
  // The lease was taken by the first append. Appending again with the same token still counts as
  // holding it, although nothing was queued.
  EXPECT_TRUE(again->leaseOurs);
  EXPECT_TRUE(other->queued);
  EXPECT_FALSE(other->leaseOurs);  // "me" holds it
  EXPECT_TRUE(first->callId.starts_with(sn + ":"));
  // Three appends leave two entries. The fallback -1 makes a failed XLEN fail the check instead of
  // passing for a length.
  EXPECT_EQ(redisx::XLen(Stream(sn)).value_or(-1), 2);
  EXPECT_EQ(repositories::GetBatchDownloadCallFileTaskStandbyList(main)->size(), 2U);
  auto active = redis::ListActiveDevices();
  ASSERT_TRUE(active);
  // The append also lists the device as active, which is how a sweep finds it.
  EXPECT_TRUE(std::ranges::find(*active, sn) != active->end());
  // Two devices whose entries get the same stream id still get distinct calls.
  const std::string sn2 = "Q" + Tag();
  auto id = redisx::XAdd(Stream(sn2), redisx::FieldValues{{"x", "1"}});
  ASSERT_TRUE(id);
  // Stream ids are unique within one stream only, so the call id must contain the serial as well;
  // otherwise two devices of one batch could share a record.
  EXPECT_NE(redis::DeviceCallId(sn, *id), redis::DeviceCallId(sn2, *id));
  (void)redisx::Del({Stream(sn), Stream(sn2), std::string(redis::kDeviceLeasePrefix) + sn});
  (void)redisx::SRem(redis::kActiveDevices, {sn});
}

// The stream goes only when it is empty and the lease is the caller's; the lease only to its holder.
TEST_F(DeviceCall, StreamEndsOnlyWhenEmptyAndOurs) {
  const std::string sn = "E" + Tag(), main = MainId();
  auto a = repositories::AppendDeviceCall(AppendOf(main, Ems(sn, "2024-05-01"), "me"));
  ASSERT_TRUE(a);
  // Reading hands the entry out but does not acknowledge it, so it keeps the stream from counting
  // as empty.
  auto entries = redis::ReadDeviceCalls(sn, false, 100ms);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1U);

  // Ownership is checked before emptiness: the stream still holds an entry, yet the stranger is
  // told NotOurs, not NotEmpty.
  EXPECT_EQ(redis::EndDeviceStream(sn, "you").value(), redis::StreamEnd::NotOurs);
  EXPECT_EQ(redis::EndDeviceStream(sn, "me").value(), redis::StreamEnd::NotEmpty);
  EXPECT_FALSE(redis::RenewDeviceLease(sn, "you", 10s).value());
  EXPECT_FALSE(redis::TakeDeviceLease(sn, "you", 10s).value());
  // A release by a stranger reports success but must change nothing; the renewal by "me" on the
  // next line proves that the lease is still held.
  ASSERT_TRUE(redis::ReleaseDeviceLease(sn, "you"));
  EXPECT_TRUE(redis::RenewDeviceLease(sn, "me", 10s).value());

  ASSERT_TRUE(redis::AckDeviceCall(sn, entries->front().ID));
  EXPECT_EQ(redis::EndDeviceStream(sn, "you").value(), redis::StreamEnd::NotOurs);
  // The stream has no entries now, but Redis keeps the key of an empty stream. It must survive the
  // stranger's refused attempt.
  EXPECT_EQ(Exists({Stream(sn)}), 1);
  EXPECT_EQ(redis::EndDeviceStream(sn, "me").value(), redis::StreamEnd::Ended);
  // Ending removes the stream and the lease together, and the serial leaves the active set too. A
  // new worker can then start from a clean state, as the lease taken by "you" below shows.
  EXPECT_EQ(Exists({Stream(sn), std::string(redis::kDeviceLeasePrefix) + sn}), 0);
  auto active = redis::ListActiveDevices();
  ASSERT_TRUE(active);
  EXPECT_TRUE(std::ranges::find(*active, sn) == active->end());
  EXPECT_TRUE(redis::TakeDeviceLease(sn, "you", 10s).value());
  ASSERT_TRUE(redis::ReleaseDeviceLease(sn, "you"));
}

// A scripted platform: EMS calls become ready on the second look; counts requests and calls in flight.
struct FakePlatform {
  // The replacements run on worker threads, so every map and list here is touched under this
  // mutex; a test takes it too before it reads them.
  std::mutex mu;
  // `inFlight` and `maxInFlight` are keyed by serial, `asked` by serial and day, and `looks` by
  // serial, day and call code.
  std::map<std::string, int> inFlight, maxInFlight, looks, asked;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> emsPaths;
  // Atomic because a test sets it without holding `mu`, possibly while workers are polling.
  std::atomic<bool> neverReady{false};

  // A call counts as in flight from this request until its file is downloaded. The maximum is
  // taken right after the increment, so two overlapping calls of one device would leave a 2.
  ScopedOverride<decltype(repositories::QueryCallEmsLog)> call{
      repositories::QueryCallEmsLog,
      [this](const std::string& sn, const std::string& day, int64_t) -> Status {
        std::lock_guard l(mu);
        ++asked[sn + day];
        maxInFlight[sn] = std::max(maxInFlight[sn], ++inFlight[sn]);
        return {};
      }};
  ScopedOverride<decltype(repositories::QueryEmsLogCallRecord)> record{
      repositories::QueryEmsLogCallRecord,
      [this](const std::string& sn, const std::string& day, int64_t code) -> Result<dto::EmsLogRecordInfo> {
        std::lock_guard l(mu);
        const std::string key = sn + day + std::to_string(code);
        dto::EmsLogRecordInfo r;
        // While `neverReady` is set, the && stops before the increment, so those looks are not
        // counted. Afterwards the first look gives count 1 and status 0, the second gives count 2
        // and status 1.
        r.status = (!neverReady && ++looks[key] >= 2) ? 1 : 0;
        r.fileUrl = "https://files.example/dl/" + sn + "/log.tar.gz";
        r.callTime = "2024-05-01 10:00:00";
        return r;
      }};
  ScopedOverride<decltype(repositories::QueryDownloadEmsLogFile)> download{
      repositories::QueryDownloadEmsLogFile, [this](const std::string& url) -> Result<std::string> {
        std::lock_guard l(mu);
        // Cuts the serial out of the address made in `record`: it stands between the fixed prefix
        // and the last slash.
        const std::string sn = url.substr(std::string("https://files.example/dl/").size(),
                                          url.rfind('/') - std::string("https://files.example/dl/").size());
        // The download is the last platform step of a call, so the device is free for its next
        // one.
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

// Seven calls: two devices with two good days each, and three that must fail with a reason of
// their own without holding up the good ones.
TEST_F(DeviceCall, TwoDevicesInParallelOneCallAtATimeEach) {
  FakePlatform fake;
  const std::string a = "A" + Tag(), b = "B" + Tag(), main = MainId();
  Mine({a, b});
  std::vector<BatchDownloadFileTaskInfo> list;
  for (const auto& sn : {a, b})
    for (const char* day : {"2024-05-01", "2024-05-02"}) list.push_back(Ems(sn, day, "EmsAwsLog"));
  list.push_back(Ems(a, "2024-05-01", "Bogus"));
  // This date is a single time without a comma, so it cannot be split into a start and an end.
  list.push_back(
      {.DevType = 1, .Sn = b, .Date = "2024-05-01 00:00:00", .FileType = "FaultRecord", .FileSupType = "1"});
  // "x,y" does split in two, which gets this call past the range check; the failure then comes
  // from "z" in the index list.
  list.push_back({.DevType = 1, .Sn = b, .Date = "x,y", .FileType = "FaultRecord", .FileSupType = "1,z"});

  // Declared after `fake`, so it is destroyed first, while the replaced platform functions are
  // still in place.
  jobs::DeviceCallWorkers workers(Fast());
  ASSERT_TRUE(workers.Append(list, main));
  ASSERT_TRUE(StandbyEmpty(main));
  ASSERT_TRUE(StreamsGone({a, b}));

  EXPECT_EQ(
      FailedReasons(main),
      (std::multiset<std::string>{
          "handle task CallEmsLog error - logType不存在，logType=Bogus",
          "handle task CallFaultRecord timeRange error - timeRange: 2024-05-01 00:00:00",
          "handle task CallFaultRecord indexStrList error - indexStrList: 1,z - err: strconv.Atoi: parsing "
          "\"z\": invalid syntax"}));
  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.maxInFlight[a], 1);
  EXPECT_EQ(fake.maxInFlight[b], 1);
  ASSERT_EQ(fake.emsPaths.size(), 4U);
  // Which call finishes first is open, since the devices run in parallel. The expected object name
  // is therefore built from the serial and day of the entry itself.
  const auto& [sn, day, type, obj] = fake.emsPaths[0];
  // Midnight UTC of that day is 1714521600; 10:00 at UTC-7 is 17:00 UTC, which adds 61200 seconds.
  const int64_t t = 1714582800;  // 2024-05-01 10:00:00 in Los Angeles (PDT)
  EXPECT_EQ(obj, "BatchDownloadData/" + sn + "/EmsLogs/EmsLog_" + sn + "_EmsAwsLog_" +
                     (day == "2024-05-01" ? "2024_05_01_" : "2024_05_02_") + std::to_string(t) + ".tar.gz");
  // The path list shows only what was reported, so the object is also fetched from the store.
  auto stored = minio::GetObject(obj);
  ASSERT_TRUE(stored) << stored.error().message;
}

TEST_F(DeviceCall, PollTimeOutThreeTimesRecordsTheReason) {
  FakePlatform fake;
  fake.neverReady = true;
  auto o = Fast();
  // With a look every 20 ms, 70 ms allow a few looks per attempt, and three attempts still end
  // quickly.
  o.pollTimeout = 70ms;
  const std::string sn = "T" + Tag(), main = MainId();
  Mine({sn});
  jobs::DeviceCallWorkers workers(o);
  ASSERT_TRUE(workers.Append({Ems(sn, "2024-05-01")}, main));
  ASSERT_TRUE(StandbyEmpty(main));
  ASSERT_TRUE(StreamsGone({sn}));
  // Three timed-out attempts make one failed record, not three. The reason says that polling for
  // the call's result timed out.
  EXPECT_EQ(FailedReasons(main), (std::multiset<std::string>{"召唤结果轮询超时"}));
  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.asked[sn + "2024-05-01"], 3);  // each attempt asks again
}

// Calls appended while the device's worker is finding its stream empty and ending are never lost.
TEST_F(DeviceCall, CallsRacingTheWorkersEndAreAllRecorded) {
  FakePlatform fake;
  auto o = Fast();
  // The worker waits 5 ms for new entries while the gaps between appends are 0 to 11 ms. Some
  // calls thus reach a living worker and others arrive as it ends or after it.
  o.readBlock = 5ms;
  o.pollInterval = 1ms;
  const std::string sn = "R" + Tag(), main = MainId();
  Mine({sn});
  jobs::DeviceCallWorkers workers(o);
  std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < 25; ++i) {
    // Pads the day: i = 8 gives 2024-06-09 and i = 9 gives 2024-06-10. The days must differ,
    // because a repeated call of the same batch would not be queued.
    const std::string day = "2024-06-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
    ASSERT_TRUE(workers.Append({Ems(sn, day)}, main));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 12));
  }
  ASSERT_TRUE(StandbyEmpty(main));
  ASSERT_TRUE(StreamsGone({sn}));
  EXPECT_TRUE(FailedReasons(main).empty());
  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.emsPaths.size(), 25U);
}

// A stop in the middle of a call leaves its entry pending and the lease free; whoever takes the device
// over (here a second set of workers, as after a restart) polls the call instead of asking for it again.
TEST_F(DeviceCall, StoppedCallIsTakenOverWithoutAskingAgain) {
  FakePlatform fake;
  fake.neverReady = true;
  auto o = Fast();
  o.pollInterval = 50ms;
  // Far longer than the test, so the call can end neither by time-out nor by a fresh attempt,
  // which would ask the platform again.
  o.pollTimeout = 30s;
  const std::string sn = "S" + Tag(), main = MainId();
  Mine({sn});
  {
    jobs::DeviceCallWorkers first(o);
    ASSERT_TRUE(first.Append({Ems(sn, "2024-05-01")}, main));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard l(fake.mu);
      return fake.asked.size() == 1;
    }));
    std::this_thread::sleep_for(200ms);  // polling
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(first.Stop(5s));
    // The stop must break into the polling; waiting for the call to finish would take up to the 30
    // s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(Exists({std::string(redis::kDeviceLeasePrefix) + sn}), 0);
  // The interrupted call has no result, neither success nor failure, so it still waits in its
  // batch.
  EXPECT_EQ(repositories::GetBatchDownloadCallFileTaskStandbyList(main)->size(), 1U);

  fake.neverReady = false;
  jobs::DeviceCallWorkers second(o);  // adopts the device on its first sweep
  ASSERT_TRUE(StandbyEmpty(main));
  ASSERT_TRUE(StreamsGone({sn}));
  EXPECT_TRUE(FailedReasons(main).empty());
  std::lock_guard l(fake.mu);
  // The count covers both sets of workers: the first asked once, and the second only polled.
  EXPECT_EQ(fake.asked[sn + "2024-05-01"], 1);
  EXPECT_EQ(fake.emsPaths.size(), 1U);
}

// A device whose lease is held by a live process is left alone; once the lease lapses, it is adopted.
TEST_F(DeviceCall, DeviceIsAdoptedOnlyAfterItsLeaseLapses) {
  FakePlatform fake;
  const std::string sn = "L" + Tag(), main = MainId();
  Mine({sn});
  auto appended = repositories::AppendDeviceCall(AppendOf(main, Ems(sn, "2024-05-01"), "someone-else"));
  ASSERT_TRUE(appended && appended->leaseOurs);
  // Cuts the 10 s lease of the append to 1.5 s, so that it lapses during the test.
  ASSERT_TRUE(redis::RenewDeviceLease(sn, "someone-else", 1500ms));
  // The holder was given the entry and died with it.
  ASSERT_TRUE(redis::ReadDeviceCalls(sn, false, 100ms));

  const auto start = std::chrono::steady_clock::now();
  auto o = Fast();
  // Shorter than the foreign lease, so several sweeps see the device while it is still held and
  // must pass it by.
  o.lease = 600ms;  // a sweep every 200 ms
  jobs::DeviceCallWorkers workers(o);
  ASSERT_TRUE(WaitFor([&] { return !workers.Running().empty(); }, 10s));
  // The foreign lease began shortly before `start`, so a bound of the full 1.5 s could fail; 1 s
  // leaves room and still rules out an early adoption.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(StandbyEmpty(main));
  ASSERT_TRUE(StreamsGone({sn}));
  std::lock_guard l(fake.mu);
  // The entry had been delivered to the dead holder, so the adopting worker must pick up pending
  // entries as well as new ones.
  EXPECT_EQ(fake.emsPaths.size(), 1U);
}

TEST_F(DeviceCall, UndecodableMessageIsRecordedFailed) {
  const std::string sn = "U" + Tag(), main = MainId();
  Mine({sn});
  // The group starts at id 0, so it delivers entries from the beginning of the stream.
  ASSERT_TRUE(redisx::XGroupCreate(Stream(sn), redis::kDeviceCallGroup, "0") || true);
  auto id = redisx::XAdd(
      Stream(sn),
      redisx::FieldValues{{"payload", "{not json"}, {"taskInfo", R"({"mainTaskId":")" + main + R"("})"}});
  ASSERT_TRUE(id);
  // The entry is written by hand here, so the device must also be listed by hand; without this no
  // sweep would find it.
  ASSERT_TRUE(redisx::SAdd(redis::kActiveDevices, {sn}));
  ASSERT_TRUE(
      repositories::CreateBatchDownloadCallFileTaskList(main, {{redis::DeviceCallId(sn, *id), {.Sn = sn}}}));
  jobs::DeviceCallWorkers workers(Fast());
  ASSERT_TRUE(StandbyEmpty(main));
  ASSERT_TRUE(StreamsGone({sn}));
  auto reasons = FailedReasons(main);
  ASSERT_EQ(reasons.size(), 1U);
  // The payload cannot be read, but the main task id stands in the separate `taskInfo` field, so
  // the failure still reaches the right batch.
  EXPECT_TRUE(reasons.begin()->starts_with("unmarshal payload error - ")) << *reasons.begin();
}

// A call queued by the version that keyed calls by the stream entry id alone is still run and recorded.
TEST_F(DeviceCall, CallKeyedByItsEntryIdAloneIsRecorded) {
  FakePlatform fake;
  const std::string sn = "K" + Tag(), main = MainId();
  Mine({sn});
  ASSERT_TRUE(redisx::XGroupCreate(Stream(sn), redis::kDeviceCallGroup, "0") || true);
  const auto call = Ems(sn, "2024-05-01");
  auto id = redisx::XAdd(
      Stream(sn), redisx::FieldValues{{"payload", boost::json::serialize(boost::json::value_from(call))},
                                      {"taskInfo", R"({"mainTaskId":")" + main + R"("})"}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(redisx::SAdd(redis::kActiveDevices, {sn}));
  // The record is stored under the bare entry id, without the serial in front, so the worker must
  // find it under that key as well.
  ASSERT_TRUE(repositories::CreateBatchDownloadCallFileTaskList(main, {{*id, call}}));
  jobs::DeviceCallWorkers workers(Fast());
  ASSERT_TRUE(StandbyEmpty(main));
  ASSERT_TRUE(StreamsGone({sn}));
  EXPECT_TRUE(FailedReasons(main).empty());
  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.emsPaths.size(), 1U);
}

// No workers run here: the give-up check is called directly on two waiting calls whose devices
// differ only in their heartbeat.
TEST_F(DeviceCall, SilentWorkerGivesUpOnlyItsCalls) {
  const std::string alive = "L" + Tag(), dead = "D" + Tag(), main = MainId();
  redis::CallFileTasks tasks{{"1-1", {.Sn = alive, .FileType = "EmsLog"}},
                             {"1-2", {.Sn = dead, .FileType = "EmsLog"}}};
  ASSERT_TRUE(repositories::CreateBatchDownloadCallFileTaskList(main, tasks));
  // Only this device gets a heartbeat. The other has none, which is what marks its worker as
  // silent.
  ASSERT_TRUE(redis::TouchCallFileHeartbeat(alive, 60s));
  ASSERT_TRUE(jobs::FailStalledCallFileTasks(main, tasks));
  auto open = repositories::GetBatchDownloadCallFileTaskStandbyList(main);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 1U);
  EXPECT_TRUE(open->contains("1-1"));
  // The reason says that the device's call task does not respond, and names the serial.
  EXPECT_EQ(FailedReasons(main), (std::multiset<std::string>{"设备召唤任务无响应(sn=" + dead + ")"}));
}

}  // namespace
