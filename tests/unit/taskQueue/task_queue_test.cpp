// The task queue against a real Redis: dispatch, acknowledgement, retries, giving up and the task list.
#include "taskQueue/task_queue.hpp"
#include "taskQueue/instance.hpp"
#include "taskQueue/worker.hpp"

#include <atomic>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <boost/json.hpp>

#include "support/queue_fixture.hpp"
#include "support/test_env.hpp"

namespace taskQueue {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the item's own
// namespace. Failed comparisons of whole lists then print readable items rather than raw bytes.
void PrintTo(const BackgroundTaskItem& i, std::ostream* os) {
  *os << "{" << i.id << " " << i.status << " " << i.retry << " " << i.payload << "}";
}
}  // namespace taskQueue

namespace {

using namespace std::chrono_literals;
using namespace tq_test;
using redisx_test::RawRedis;
using taskQueue::BackgroundTaskItem;
using taskQueue::TaskBatchDownload;
using taskQueue::TaskShutdownStatistics;
using taskQueue::TaskSiteAnalysis;

const std::string kStream(taskQueue::streamName);
const std::string kGroup(taskQueue::groupName);
// Both ids have the 24 hex digits an ObjectID needs and differ only in the last one, so a task
// decoded with the other task's id shows up in the checks.
constexpr auto kId1 = "6650a1b2c3d4e5f6a7b8c9d0";
constexpr auto kId2 = "6650a1b2c3d4e5f6a7b8c9d1";

// Gives each test empty queue keys, a new consumer group and a captured log. No worker runs until
// a test starts one, so messages can be queued first and their order is known.
class TaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
    // Taken before any key is touched, and as a member it is held until after TearDown has cleared
    // the keys again.
    lock_ = std::make_unique<ServerLock>(addr);
    redisx::Init(redisx::Config{.Addrs = {addr}, .DB = kDB});
    raw_ = std::make_unique<RawRedis>(addr, kDB);
    Clear();
    // Clear has just deleted the stream, so this call must create it as well. "$" starts the group
    // at the end of the still empty stream, which means every message a test adds afterwards
    // counts as new to the group.
    ASSERT_TRUE(redisx::XGroupCreate(kStream, kGroup, "$"));
    logger::Options o;
    o.sink = log_;
    logger::Install(o);
  }
  // The worker goes first, because a running one could still write to the keys after they were
  // cleared. GoogleTest calls TearDown even when SetUp ended early, and then raw_ may still be
  // null and there is nothing to undo.
  void TearDown() override {
    worker_.reset();
    if (!raw_) return;
    logger::Install({});
    Clear();
  }
  // DEL on a missing key is no error, so this works both before the first message and after a test
  // that left little behind.
  void Clear() {
    for (const auto& key : QueueKeys()) raw_->Cmd({"DEL", key});
  }

  // emplace destroys a worker that is already there before it builds the new one, so the fixture
  // never holds two at once. Tests that need two workers declare them locally.
  void Start(taskQueue::TaskTypes types, taskQueue::WorkerOptions o = FastOptions()) {
    worker_.emplace(std::move(types), std::move(o));
  }
  void Stop() { worker_.reset(); }

  // A helper that returns a value cannot use ASSERT, so a failed XADD is recorded as a test
  // failure and the caller goes on with an empty id.
  std::string Add(const redisx::FieldValues& fields) {
    auto id = redisx::XAdd(kStream, fields);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }
  std::string AddPayload(const std::string& json) { return Add({{"payload", json}}); }

  // Counts the entries still in the stream. XACK alone does not remove an entry, so a length of 0
  // shows that every message was deleted too.
  long long Len() { return raw_->Int({"XLEN", kStream}); }
  // The group's count of pending messages.
  long long PendingTotal() {
    // The summary form of XPENDING puts the total first. A missing or unexpected reply gives -1,
    // so a check for 0 cannot pass on a failed command.
    auto r = raw_->Cmd({"XPENDING", kStream, kGroup});
    return r && r->type == REDIS_REPLY_ARRAY && r->elements > 0 ? r->element[0]->integer : -1;
  }
  std::vector<BackgroundTaskItem> List() {
    // A failed read marks the test as failed and yields an empty list, so tests that expect an
    // error call GetTaskInfoList themselves.
    auto list = taskQueue::GetTaskInfoList();
    EXPECT_TRUE(list) << list.error().message;
    return list.value_or(std::vector<BackgroundTaskItem>{});
  }
  // The running, failed and given-up state every instance reads.
  taskQueue::store::Lists Lists() {
    // Tests poll this inside WaitFor, and a single failed read during the wait is enough to fail
    // the test.
    auto lists = taskQueue::store::ReadLists();
    EXPECT_TRUE(lists) << lists.error().message;
    return lists.value_or(taskQueue::store::Lists{});
  }

  // Shared with the logger, which gets it as its sink in SetUp, while the tests count entries in
  // it.
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<ServerLock> lock_;
  std::unique_ptr<RawRedis> raw_;
  std::optional<taskQueue::Worker> worker_;
};

// Follows one task of each type from the producer's side through JSON and the stream to its
// handler. All three are queued before the worker starts, so the order of the calls can be checked
// exactly.
TEST_F(TaskQueueTest, TasksOfEachTypeReachTheirHandlersInOrderAndAreRemoved) {
  // The handlers run on the worker's side, so the call list and the copied tasks are written under
  // this lock.
  std::mutex mu;
  std::vector<std::string> calls;
  TaskBatchDownload gotBD;
  TaskSiteAnalysis gotSA;
  TaskShutdownStatistics gotSS;
  taskQueue::TaskTypes types;
  types.Add<TaskBatchDownload>(taskQueue::TaskTypeBatchDownload, [&](const TaskBatchDownload& t) -> Status {
    std::lock_guard l(mu);
    calls.push_back("bd");
    gotBD = t;
    return {};
  });
  types.Add<TaskSiteAnalysis>(taskQueue::TaskTypeSiteAnalysis, [&](const TaskSiteAnalysis& t) -> Status {
    std::lock_guard l(mu);
    calls.push_back("sa");
    gotSA = t;
    return {};
  });
  types.Add<TaskShutdownStatistics>(taskQueue::TaskTypeShutdownStatistics,
                                    [&](const TaskShutdownStatistics& t) -> Status {
                                      std::lock_guard l(mu);
                                      calls.push_back("ss");
                                      gotSS = t;
                                      return {};
                                    });

  TaskBatchDownload bd{kId1, {"SN1", "SN2"}, {"2024-05-01", "2024-05-03"}, {}};
  // One flag and one list are set and the rest stays at its defaults, so the comparison after the
  // round trip covers the nested options as well.
  bd.Options.PowerFlow = true;
  bd.Options.EmsLogs = {"EmsBattLog"};
  ASSERT_TRUE(taskQueue::EnqueueBatchDownloadTask(bd));
  ASSERT_TRUE(taskQueue::EnqueueSiteAnalysisTask(
      TaskSiteAnalysis{kId2, "SN9", {"2024-05-01", "2024-05-02"}, {.EnableTimeline = true}}));
  // Shutdown statistics come from outside producers; upper-case hex is read as the same id.
  const std::string ssID = AddPayload(
      R"({"type":"task_ShutdownStatistics","payload":{"id":"6650A1B2C3D4E5F6A7B8C9D2","date":"2024-05-01"}})");

  Start(types);
  ASSERT_TRUE(WaitFor([&] { return Len() == 0; })) << log_->Text();
  // Ending the worker here is what lets the checks below read the copied tasks without the lock.
  Stop();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"bd", "sa", "ss"}));
  }
  EXPECT_EQ(gotBD.Sn, bd.Sn);
  EXPECT_EQ(gotBD.TimePeriod, bd.TimePeriod);
  EXPECT_TRUE(gotBD.Options.PowerFlow);
  EXPECT_EQ(gotBD.Options.EmsLogs, bd.Options.EmsLogs);
  EXPECT_EQ(gotSA.Id, kId2);
  EXPECT_TRUE(gotSA.Options.EnableTimeline);
  EXPECT_EQ(gotSS.Id, "6650a1b2c3d4e5f6a7b8c9d2");
  EXPECT_EQ(gotSS.Date, "2024-05-01");
  EXPECT_EQ(PendingTotal(), 0);
  EXPECT_TRUE(List().empty());
  // The entry's id falls between the two pieces searched for, because this test does not keep the
  // id of the enqueued site analysis. EnableRuntime was never set and still has to be printed as
  // false.
  EXPECT_EQ(
      log_->Count({"Processing task ",
                   ": {Type:task_SiteAnalysis Payload:{Id:ObjectID(\"6650a1b2c3d4e5f6a7b8c9d1\") Sn:SN9 "
                   "TimePeriod:[2024-05-01 2024-05-02] Options:{EnableTimeline:true EnableRuntime:false}}}"}),
      1u)
      << log_->Text();
  EXPECT_EQ(log_->Count({"Processing task " + ssID + ": {Type:task_ShutdownStatistics"}), 1u);
  EXPECT_EQ(log_->Count({"taskQueue ackTask error."}), 0u);
}

// No worker is started, so the message stays in the stream and can be read back exactly as it was
// written.
TEST_F(TaskQueueTest, EnqueueWritesOneFieldHoldingTheEnvelope) {
  TaskBatchDownload bd{kId1, {"SN1"}, {"2024-05-01", "2024-05-01"}, {}};
  // One log list is filled and the other left empty, which pins that an empty list is written as
  // [] and not left out. The key "Options" keeps its capital letter among lower-case ones, and
  // producers and readers have to agree on that spelling.
  bd.Options.MqttLogs = {"T1"};
  ASSERT_TRUE(taskQueue::EnqueueBatchDownloadTask(bd));
  auto r = raw_->Cmd({"XRANGE", kStream, "-", "+"});
  ASSERT_TRUE(r && r->elements == 1);
  // An XRANGE entry is an id followed by a flat array of names and values, so two elements mean
  // exactly one field.
  const redisReply* fields = r->element[0]->element[1];
  ASSERT_EQ(fields->elements, 2u);
  EXPECT_STREQ(fields->element[0]->str, "payload");
  EXPECT_EQ(std::string(fields->element[1]->str),
            R"({"type":"task_BatchDownload","payload":{"id":"6650a1b2c3d4e5f6a7b8c9d0","sn":["SN1"],)"
            R"("timePeriod":["2024-05-01","2024-05-01"],"Options":{"powerFlow":false,"mqttLogs":["T1"],)"
            R"("eventAlarm":false,"alarmSnapshot":false,"emsLogs":[],"faultRecord":false,"updateLog":false,)"
            R"("settings":false}}})");
}

TEST_F(TaskQueueTest, AStreamKeyOfTheWrongTypeFailsEnqueueAndTheList) {
  raw_->Cmd({"DEL", kStream});
  // Redis answers WRONGTYPE to a stream command on a string key, which gives a real server error
  // without stopping the server. The error has to reach both the caller and the log.
  raw_->Cmd({"SET", kStream, "not a stream"});
  auto st = taskQueue::EnqueueSiteAnalysisTask(TaskSiteAnalysis{kId2, "SN9", {}, {}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("WRONGTYPE"), std::string::npos);
  EXPECT_EQ(log_->Count({"EnqueueSiteAnalysisTask - ObjectID(\"" + std::string(kId2) + "\") : WRONGTYPE"}),
            1u)
      << log_->Text();
  ASSERT_FALSE(taskQueue::EnqueueBatchDownloadTask(TaskBatchDownload{kId1, {}, {}, {}}));
  EXPECT_EQ(log_->Count({"EnqueueBatchDownloadTask - ObjectID("}), 1u);

  // Called directly, since the fixture's List would count the expected error as a test failure.
  EXPECT_FALSE(taskQueue::GetTaskInfoList());
  EXPECT_EQ(log_->Count({"XRangeN查询失败", "WRONGTYPE"}), 1u);
}

// With an idle time of 300 ms the handler runs at about 0, 300 and 600 ms. The claim after that
// finds three deliveries used up and gives the task up without calling the handler a fourth time.
TEST_F(TaskQueueTest, AFailingTaskIsRetriedAfterTheIdleTimeAndGivenUpAfterThreeDeliveries) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;
  taskQueue::TaskTypes types;
  types.Add<TaskBatchDownload>(taskQueue::TaskTypeBatchDownload, [&](const TaskBatchDownload&) -> Status {
    std::lock_guard l(mu);
    calls.push_back(std::chrono::steady_clock::now());
    return Fail("boom");
  });
  const std::string payload = R"({"type":"task_BatchDownload","payload":{"id":"6650a1b2c3d4e5f6a7b8c9d0"}})";
  const std::string id = AddPayload(payload);
  const auto idle = 300ms;
  Start(types, FastOptions(idle));
  // Waits for the given-up list rather than for the third call, because giving up happens only
  // after that call has failed and a further idle time has passed.
  ASSERT_TRUE(WaitFor([&] { return !Lists().givenUp.empty(); })) << log_->Text();
  std::this_thread::sleep_for(4 * idle);  // nothing happens after giving up
  Stop();

  {
    std::lock_guard l(mu);
    ASSERT_EQ(calls.size(), 3u);
    // Redis counts the idle time from the delivery, a moment before the handler starts.
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], idle - 20ms);
  }
  EXPECT_EQ(log_->Count({"Task queue execution failed, error: handle task BatchDownload error - boom"}), 3u);
  EXPECT_EQ(log_->Count({"ERROR", "taskQueue ackTask error.", "handle task BatchDownload error - boom"}), 3u);
  // The count is that of the delivery being started: the first one logs no retry, the second logs
  // 2 and the third logs 3.
  EXPECT_EQ(log_->Count({"WARN", "taskQueue任务重试。", id, "\"count\": 2"}), 1u) << log_->Text();
  EXPECT_EQ(log_->Count({"WARN", "taskQueue任务重试。", id, "\"count\": 3"}), 1u);
  EXPECT_EQ(log_->Count({"ERROR", "taskQueue ackTask error.", "任务超过最大重试次数。"}), 1u);

  // Giving up takes the entry out of the stream, the pending list and the failed set, so the
  // given-up list is the only place that still holds the message.
  EXPECT_EQ(Len(), 0);
  EXPECT_EQ(PendingTotal(), 0);
  EXPECT_TRUE(Lists().failed.empty());
  EXPECT_TRUE(Lists().running.empty());
  // A given-up task is listed with status "error" and a retry value of 0, although it was
  // delivered three times. The expiry is checked only loosely: 86400000 ms is one day, and the key
  // must have more than that left.
  EXPECT_EQ(List(), (std::vector<BackgroundTaskItem>{{id, "error", 0, payload}}));
  // Kept for a week after the last one, like the other lists.
  EXPECT_GT(raw_->Int({"PTTL", std::string(taskQueue::store::kGivenUpKey)}), 86400000);
}

TEST_F(TaskQueueTest, ATaskThatSucceedsOnItsRetryIsRemovedAndNoLongerFailed) {
  std::atomic<int> calls = 0;
  taskQueue::TaskTypes types;
  types.Add<TaskSiteAnalysis>(taskQueue::TaskTypeSiteAnalysis, [&](const TaskSiteAnalysis&) -> Status {
    // Fails on the first call and succeeds on the second, so the task is settled by its retry.
    return ++calls == 1 ? Fail("not yet") : Status{};
  });
  const std::string id = AddPayload(R"({"type":"task_SiteAnalysis","payload":{"sn":"SN1"}})");
  Start(types, FastOptions(200ms));
  // Both conditions are awaited together, since the test may look between the removal of the entry
  // and the clearing of its failed mark.
  ASSERT_TRUE(WaitFor([&] { return Len() == 0 && Lists().failed.empty(); })) << log_->Text();
  Stop();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log_->Count({"taskQueue任务重试。", id, "\"count\": 2"}), 1u);
  EXPECT_TRUE(Lists().givenUp.empty());
}

TEST_F(TaskQueueTest, TheListShowsRunningFailedAndPendingTasksWithTheirDeliveryCounts) {
  // entered tells the test that the handler is running, and release keeps it there while the list
  // is read. Checks between the two must not return early, or the handler would go on waiting with
  // nobody left to release it.
  std::latch entered{1};
  std::latch release{1};
  taskQueue::TaskTypes types;
  types.Add<TaskSiteAnalysis>(taskQueue::TaskTypeSiteAnalysis, [&](const TaskSiteAnalysis& t) -> Status {
    if (t.Sn != "bad") return {};
    entered.count_down();
    release.wait();
    return Fail("bad site");
  });
  const std::string a = R"({"type":"task_SiteAnalysis","payload":{"sn":"bad"}})";
  const std::string b = R"({"type":"task_SiteAnalysis","payload":{"sn":"good"}})";
  const std::string c = R"({"type":"task_SiteAnalysis","payload":{"sn":"later"}})";
  const std::string idA = AddPayload(a);
  // An idle time of one hour keeps the failed task from being delivered again during the test, so
  // its status and its count of 1 stay put.
  Start(types, FastOptions(1h));
  entered.wait();
  EXPECT_EQ(List(), (std::vector<BackgroundTaskItem>{{idA, "running", 1, a}}));
  release.count_down();
  // Failed as soon as its handler returned, not when the next task starts.
  ASSERT_TRUE(WaitFor([&] { return log_->Count({"Task queue execution failed"}) == 1; }));
  // Awaited separately, because the log entry can appear before the running mark is gone.
  ASSERT_TRUE(WaitFor([&] { return Lists().running.empty(); }));
  EXPECT_EQ(List(), (std::vector<BackgroundTaskItem>{{idA, "failed", 1, a}}));

  // The good task succeeds and leaves the stream, so the length returns from 2 to 1 and the failed
  // task is the one that remains.
  AddPayload(b);
  ASSERT_TRUE(WaitFor([&] { return Len() == 1; }));
  EXPECT_EQ(List(), (std::vector<BackgroundTaskItem>{{idA, "failed", 1, a}}));

  Stop();
  // Added once the worker is gone, so it is never delivered: it is listed as "pending" with a
  // count of 0, after the older failed entry.
  const std::string idC = AddPayload(c);
  EXPECT_EQ(List(), (std::vector<BackgroundTaskItem>{{idA, "failed", 1, a}, {idC, "pending", 0, c}}));
}

// The first three messages fail while the envelope is decoded and the last two while the typed
// payload is. Neither kind is dropped at once: each goes through the same deliveries and the same
// limit as a failing handler.
TEST_F(TaskQueueTest, MalformedMessagesStayPendingAsFailedAndAreGivenUpLikeOthers) {
  std::atomic<int> handled = 0;
  taskQueue::TaskTypes types;
  // The comma expression counts the call and then returns success, so any message that got past
  // decoding would show in handled.
  types.Add<TaskSiteAnalysis>(taskQueue::TaskTypeSiteAnalysis,
                              [&](const TaskSiteAnalysis&) -> Status { return ++handled, Status{}; });
  types.Add<TaskShutdownStatistics>(
      taskQueue::TaskTypeShutdownStatistics,
      [&](const TaskShutdownStatistics&) -> Status { return ++handled, Status{}; });
  struct Case {
    redisx::FieldValues fields;
    // Compared up to the end of the log line, so the text has to be complete and not just a
    // prefix.
    std::string error;   // the failure as reported
    // A message without a "payload" field still gets a text here: the one that has only "taskId"
    // is listed as T-7.
    std::string listed;  // the list's "payload"
  };
  const std::vector<Case> cases{
      {{{"payload", "not json"}}, "unmarshal base error - json: syntax error", "not json"},
      {{{"taskId", "T-7"}}, "unmarshal base error - the message has no \"payload\" field", "T-7"},
      {{{"payload", R"({"type":5})"}},
       "unmarshal base error - json: cannot decode field type: not a string",
       R"({"type":5})"},
      {{{"payload", R"({"type":"task_SiteAnalysis","payload":[1]})"}},
       "unmarshal payload error - json: cannot decode field payload: not an object",
       R"({"type":"task_SiteAnalysis","payload":[1]})"},
      {{{"payload", R"({"type":"task_ShutdownStatistics","payload":{"id":"xyz","date":"2024-05-01"}})"}},
       "unmarshal payload error - cannot unmarshal into an ObjectID, the length must be 24 but it is 3",
       R"({"type":"task_ShutdownStatistics","payload":{"id":"xyz","date":"2024-05-01"}})"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(Add(c.fields));

  Start(types, FastOptions(200ms));
  // The longer limit leaves room for five messages with three deliveries each, plus the claim that
  // gives each of them up.
  ASSERT_TRUE(WaitFor([&] { return Lists().givenUp.size() == cases.size(); }, 30s)) << log_->Text();
  Stop();
  // Each failed at every one of its three deliveries, and its handler never ran.
  for (const auto& c : cases)
    EXPECT_EQ(log_->Count({"Task queue execution failed, error: " + c.error + "\n"}), 3u) << c.error;
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(log_->Count({"Processing task"}), 0u);
  EXPECT_EQ(log_->Count({"任务超过最大重试次数。"}), cases.size());
  EXPECT_EQ(Len(), 0);
  // Listed in the order they were given up, which is the order they failed in.
  std::vector<BackgroundTaskItem> want;
  for (size_t i = 0; i < cases.size(); ++i) want.push_back({ids[i], "error", 0, cases[i].listed});
  EXPECT_EQ(List(), want);
}

// No type is registered at all, so both messages are unknown. They are deleted at their first
// delivery and never become failed, unlike messages that cannot be decoded.
TEST_F(TaskQueueTest, AnUnknownTypeIsPrintedAcknowledgedAndDeleted) {
  AddPayload(R"({"type":"task_Other","payload":{}})");
  AddPayload(R"({"payload":{}})");  // no type at all
  Start({});
  ASSERT_TRUE(WaitFor([&] { return Len() == 0; })) << log_->Text();
  EXPECT_EQ(log_->Count({"Unknown task type: task_Other"}), 1u);
  // The shorter text matches both entries, the one for task_Other and the one whose type is empty,
  // hence 2 here and 1 above.
  EXPECT_EQ(log_->Count({"Unknown task type: "}), 2u);
  EXPECT_EQ(PendingTotal(), 0);
  EXPECT_EQ(log_->Count({"taskQueue ackTask error."}), 0u);
  EXPECT_TRUE(Lists().failed.empty());
}

// Two failing tasks are queued ahead of a good one. That the good one runs shows that neither an
// exception nor a missing handler ends the worker's loop.
TEST_F(TaskQueueTest, AThrowingOrMissingHandlerFailsOnlyItsTask) {
  taskQueue::TaskTypes types;
  // The exception's text becomes the error text of the task, as the log check for "kaput" shows.
  types.Add<TaskBatchDownload>(taskQueue::TaskTypeBatchDownload,
                               [](const TaskBatchDownload&) -> Status { throw std::runtime_error("kaput"); });
  // An empty handler still registers the type. The task therefore fails and stays pending, where
  // an unregistered type would be acknowledged and deleted.
  types.Add(taskQueue::TaskTypeSiteAnalysis, taskQueue::TaskTypes::Handler());  // known, not installed
  std::atomic<bool> last = false;
  types.Add<TaskShutdownStatistics>(
      taskQueue::TaskTypeShutdownStatistics,
      [&](const TaskShutdownStatistics&) -> Status { return last = true, Status{}; });
  const std::string bd = AddPayload(R"({"type":"task_BatchDownload","payload":{}})");
  const std::string sa = AddPayload(R"({"type":"task_SiteAnalysis","payload":{}})");
  AddPayload(R"({"type":"task_ShutdownStatistics","payload":{"date":"2024-05-01"}})");
  Start(types, FastOptions(1h));
  ASSERT_TRUE(WaitFor([&] { return last.load(); })) << log_->Text();
  // The flag is set inside the handler, before the message is acknowledged, so the removal needs
  // its own wait. The two entries left are the failed ones, and the one-hour idle time keeps them
  // from being retried.
  ASSERT_TRUE(WaitFor([&] { return Len() == 2; }));
  Stop();
  EXPECT_EQ(log_->Count({"taskQueue ackTask error.", "handle task BatchDownload error - kaput"}), 1u);
  EXPECT_EQ(log_->Count({"taskQueue ackTask error.",
                         "handle task SiteAnalysis error - no handler is installed for task_SiteAnalysis"}),
            1u);
  EXPECT_EQ(PendingTotal(), 2);
  EXPECT_EQ(Lists().failed, (std::set<std::string>{bd, sa}));
}

// Nothing is delivered, so every stream message is listed as pending. The given-up record is
// pushed by hand in the JSON form that the list reads.
TEST_F(TaskQueueTest, TheListShowsGivenUpTasksFirstThenTheOldestThousandMessages) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1005; ++i) ids.push_back(AddPayload("task " + std::to_string(i)));
  raw_->Cmd(
      {"RPUSH", std::string(taskQueue::store::kGivenUpKey), R"({"id":"1-1","values":{"payload":"gone"}})"});
  auto list = List();
  // One given-up task plus the limit of 1000 messages. The 1005 queued ones run from "task 0" to
  // "task 1004", so the newest five are left out.
  ASSERT_EQ(list.size(), 1001u);
  EXPECT_EQ(list[0], (BackgroundTaskItem{"1-1", "error", 0, "gone"}));
  for (size_t i = 1; i < list.size(); ++i) {
    // Stream messages start at index 1, after the given-up one, hence i - 1. ASSERT stops at the
    // first wrong id, where a shifted list would otherwise report a thousand failures.
    ASSERT_EQ(list[i].id, ids[i - 1]);
    EXPECT_EQ(list[i].status, "pending");
    EXPECT_EQ(list[i].payload, "task " + std::to_string(i - 1));
  }
}

TEST_F(TaskQueueTest, ListItemsCarryTheirKeysInOrder) {
  // A Boost.JSON object keeps its insertion order, so comparing the text pins the order of the
  // keys as well as their values.
  auto v = boost::json::value_from(BackgroundTaskItem{"1-0", "pending", 0, "p"});
  EXPECT_EQ(boost::json::serialize(v), R"({"id":"1-0","status":"pending","retry":0,"payload":"p"})");
}

}  // namespace

// A stop that comes while a task runs: the task is not acknowledged, its interrupted delivery does not
// count towards the retry limit, the next worker takes it up at its first claim, and whatever the first
// handler does after the stop gave up on it is not settled.
TEST_F(TaskQueueTest, AStopLeavesTheRunningTaskPendingForTheNextWorker) {
  // Handlers hold this through a shared_ptr captured by value, because the first one is still
  // blocked in it after its worker has been told to stop.
  struct Shared {
    std::atomic<int> calls{0};
    std::latch entered{1};
    std::latch release{1};
  };
  auto shared = std::make_shared<Shared>();
  taskQueue::TaskTypes types;
  types.Add<TaskSiteAnalysis>(taskQueue::TaskTypeSiteAnalysis, [shared](const TaskSiteAnalysis&) -> Status {
    // The first worker's call blocks until the test releases it. The second worker's call finds
    // the counter at 1, raises it to 2 and succeeds at once.
    if (++shared->calls == 1) {
      shared->entered.count_down();
      shared->release.wait();
      return Fail("too late to count");
    }
    return {};
  });
  const std::string id = AddPayload(R"({"type":"task_SiteAnalysis","payload":{"sn":"SN1"}})");
  const auto idle = 60s;  // longer than the test: only the stop's mark can make the task due
  {
    taskQueue::Worker first(types, FastOptions(idle));
    shared->entered.wait();
    // The handler is still blocked when the 200 ms are over, so Stop reports false and leaves the
    // entry pending.
    EXPECT_FALSE(first.Stop(200ms));
    EXPECT_EQ(Len(), 1);
    auto pending = redisx::XPendingExtOne(kStream, kGroup, taskQueue::ConsumerID("test"), id);
    ASSERT_TRUE(pending && *pending);
    // The delivery had raised the count to 1, and the stop takes that back. The idle time is set
    // to at least the full 60 s, which makes the entry due although it was delivered only a moment
    // ago.
    EXPECT_EQ((*pending)->RetryCount, 0);
    EXPECT_GE((*pending)->Idle, idle);
    EXPECT_TRUE(Lists().running.empty());

    taskQueue::Worker second(types, FastOptions(idle));
    ASSERT_TRUE(WaitFor([&] { return Len() == 0; })) << log_->Text();
    EXPECT_TRUE(second.Stop(5s));
    EXPECT_EQ(shared->calls.load(), 2);
    // The second worker's claim raises the count from 0 to 1, so the interrupted run has cost the
    // task none of its deliveries.
    EXPECT_EQ(log_->Count({"taskQueue任务重试。", id, "\"count\": 1"}), 1u) << log_->Text();
    // The first handler may return only now that the second worker has settled the task. Its late
    // failure must then leave neither a log entry nor a failed mark.
    shared->release.count_down();
  }  // the first worker's loop is joined here, once its handler has returned
  EXPECT_EQ(log_->Count({"too late to count"}), 0u) << log_->Text();
  EXPECT_TRUE(Lists().failed.empty());
}

namespace {

// An entry delivered to `consumer` now, as another instance's read would.
std::string DeliverTo(RawRedis& raw, const std::string& consumer) {
  // ">" asks for messages the group has not delivered yet, so each call takes the next new one and
  // makes it pending under the given consumer.
  auto r = raw.Cmd({"XREADGROUP", "GROUP", kGroup, consumer, "COUNT", "1", "STREAMS", kStream, ">"});
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 1) return "";
  // The path through the reply is first stream, its entries, first entry, its id.
  return r->element[0]->element[1]->element[0]->element[0]->str;
}

// Renewal, acknowledgement, leaving pending and giving up each act on an entry only while it is pending
// under the caller's consumer: an entry another instance claimed is left exactly as it is.
TEST_F(TaskQueueTest, OwnerCheckedStepsActOnlyOnTheOwnersEntry) {
  using taskQueue::store::Owner;
  const Owner mine{"me", taskQueue::ConsumerID("me")};
  const Owner other{"other", taskQueue::ConsumerID("other")};
  struct Case {
    std::string name;
    // The result has three outcomes: an error when the command fails, false when the caller does
    // not own the entry, and true when the step was carried out.
    std::function<Result<bool>(const Owner&, const std::string& id)> step;
    // What the owner's step left: the entry's pending record (nullopt when not pending) and the stream
    // length.
    std::function<void(const std::optional<redisx::XPendingExt>&, long long len)> effect;
  };
  const std::vector<Case> cases{
      {"renew", [](const Owner& o, const std::string& id) { return taskQueue::store::Renew(o, id); },
       [](const auto& p, long long len) {
         ASSERT_TRUE(p);
         EXPECT_LT(p->Idle, 500ms);
         EXPECT_EQ(p->RetryCount, 1);  // a renewal is no delivery
         EXPECT_EQ(len, 1);
       }},
      {"ack", [](const Owner& o, const std::string& id) { return taskQueue::store::Ack(o, id); },
       [](const auto& p, long long len) {
         EXPECT_FALSE(p);
         EXPECT_EQ(len, 0);
       }},
      {"leave", [](const Owner& o, const std::string& id) { return taskQueue::store::Leave(o, id, 10min); },
       [](const auto& p, long long len) {
         ASSERT_TRUE(p);
         EXPECT_GE(p->Idle, 10min);
         EXPECT_EQ(p->RetryCount, 0);  // the interrupted delivery is undone
         EXPECT_EQ(len, 1);
       }},
      {"give up",
       [](const Owner& o, const std::string& id) {
         // Giving up takes the whole message and not just the id, since its fields have to outlive
         // the stream entry in the given-up list.
         return taskQueue::store::GiveUp(o, redisx::XMessage{id, {{"payload", "p"}}});
       },
       [](const auto& p, long long len) {
         EXPECT_FALSE(p);
         EXPECT_EQ(len, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts on an empty stream with a new group, so an entry or given-up record left
    // by the case before cannot affect it.
    Clear();
    ASSERT_TRUE(redisx::XGroupCreate(kStream, kGroup, "$"));
    AddPayload("p");
    const std::string id = DeliverTo(*raw_, mine.consumer);
    ASSERT_FALSE(id.empty());
    // Make the entry look old, so that a renewal shows.
    raw_->Cmd(
        {"XCLAIM", kStream, kGroup, mine.consumer, "0", id, "IDLE", "1000000", "RETRYCOUNT", "1", "JUSTID"});

    // A refusal is a successful call that returns false. The same step is tried by the wrong owner
    // first, so the entry is still there for the right one.
    auto refused = c.step(other, id);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_FALSE(*refused);
    auto untouched = redisx::XPendingExtOne(kStream, kGroup, mine.consumer, id);
    ASSERT_TRUE(untouched && *untouched);
    // The XCLAIM above set the idle time to 1000000 ms, which is 1000 s. Had the other owner's
    // step renewed the entry, the value would have dropped to almost nothing.
    EXPECT_GE((*untouched)->Idle, 1000s);
    EXPECT_EQ((*untouched)->RetryCount, 1);
    EXPECT_EQ(Len(), 1);
    EXPECT_TRUE(Lists().givenUp.empty());

    auto done = c.step(mine, id);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(*done);
    auto after = redisx::XPendingExtOne(kStream, kGroup, mine.consumer, id);
    ASSERT_TRUE(after);
    c.effect(*after, Len());

    // Not pending at all any more (or never): refused too.
    raw_->Cmd({"XACK", kStream, kGroup, id});
    // Acknowledging and giving up have already removed the pending record, so for them the XACK
    // above changes nothing. For renewing and leaving it removes the record, so all four cases end
    // with an owner who no longer holds the entry.
    auto gone = c.step(mine, id);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
  }
}

// Two instances on one stream: a task that runs for many idle times stays with the instance that renews
// it, and runs once.
TEST_F(TaskQueueTest, ARenewedTaskIsNotClaimedByAnotherInstance) {
  std::atomic<int> calls = 0;
  taskQueue::TaskTypes types;
  types.Add<TaskSiteAnalysis>(taskQueue::TaskTypeSiteAnalysis, [&](const TaskSiteAnalysis&) -> Status {
    ++calls;
    // Five times the idle time of 300 ms, so without renewals the other instance could claim the
    // entry several times while this call runs.
    std::this_thread::sleep_for(1500ms);
    return {};
  });
  const auto idle = 300ms;  // a heartbeat of 100 ms
  AddPayload(R"({"type":"task_SiteAnalysis","payload":{"sn":"SN1"}})");
  // Different instance ids give the two workers different consumers in the same group. They are
  // declared after the counter and the types, so they are destroyed before anything their handlers
  // use.
  taskQueue::Worker a(types, FastOptions(idle, "a"));
  taskQueue::Worker b(types, FastOptions(idle, "b"));
  ASSERT_TRUE(WaitFor([&] { return Len() == 0; })) << log_->Text();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(log_->Count({"taskQueue任务重试。"}), 0u) << log_->Text();
  EXPECT_EQ(log_->Count({"no longer owned"}), 0u);
}

// Entries the single consumer of earlier versions left pending move to the instance's consumer at start
// with their idle times and counts: a due one runs at once as a retry, a fresh one waits for its idle time.
TEST_F(TaskQueueTest, TheLegacyConsumersEntriesAreTakenOverAtStart) {
  std::mutex mu;
  std::vector<std::string> sites;
  taskQueue::TaskTypes types;
  types.Add<TaskSiteAnalysis>(taskQueue::TaskTypeSiteAnalysis, [&](const TaskSiteAnalysis& t) -> Status {
    std::lock_guard l(mu);
    sites.push_back(t.Sn);
    return {};
  });
  const std::string legacy(taskQueue::legacyConsumerID);
  AddPayload(R"({"type":"task_SiteAnalysis","payload":{"sn":"due"}})");
  const std::string due = DeliverTo(*raw_, legacy);
  // 3600001 ms is one millisecond more than the idle time of 1 h used below, so this entry is due
  // at once. Its count is set to 0, and the first claim therefore logs a count of 1.
  raw_->Cmd({"XCLAIM", kStream, kGroup, legacy, "0", due, "IDLE", "3600001", "RETRYCOUNT", "0", "JUSTID"});
  // Added only after the first entry was delivered, so that the next DeliverTo call picks up
  // exactly this one.
  AddPayload(R"({"type":"task_SiteAnalysis","payload":{"sn":"fresh"}})");
  const std::string fresh = DeliverTo(*raw_, legacy);

  auto worker = taskQueue::InitTaskQueue(types, FastOptions(1h));
  ASSERT_TRUE(WaitFor([&] { return Len() == 1; })) << log_->Text();
  // Gives the worker time to run the fresh entry by mistake before the list of sites is checked.
  std::this_thread::sleep_for(300ms);
  worker.Stop(5s);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(sites, std::vector<std::string>{"due"});
  }
  EXPECT_EQ(log_->Count({"taskQueue任务重试。", due, "\"count\": 1"}), 1u) << log_->Text();
  auto moved = redisx::XPendingExtOne(kStream, kGroup, taskQueue::ConsumerID("test"), fresh);
  ASSERT_TRUE(moved && *moved);
  // Still the 1 from the delivery to the old consumer: moving the entry does not count as a
  // delivery.
  EXPECT_EQ((*moved)->RetryCount, 1);
  auto left = redisx::XPendingExtOne(kStream, kGroup, legacy, fresh);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
}

// The liveness key: renewed while its process lives, so a second process with the same id is refused after
// waiting two TTLs; released by a graceful stop; taken over once a dead process's key lapses.
TEST_F(TaskQueueTest, AnInstanceIDIsHeldByOneProcessAtATime) {
  using std::chrono::steady_clock;
  // With a ttl of 300 ms a refused Acquire takes at least 600 ms, which is what the elapsed time
  // is checked against.
  const taskQueue::LivenessOptions o{.instanceID = "test", .ttl = 300ms, .poll = 20ms};
  auto first = taskQueue::Liveness::Acquire(o);
  ASSERT_TRUE(first) << first.error().message;

  auto t0 = steady_clock::now();
  auto second = taskQueue::Liveness::Acquire(o);
  ASSERT_FALSE(second);
  EXPECT_GE(steady_clock::now() - t0, 2 * o.ttl);
  EXPECT_NE(second.error().message.find("INSTANCE_ID \"test\" is in use"), std::string::npos)
      << second.error().message;

  (*first)->Release();
  t0 = steady_clock::now();
  auto third = taskQueue::Liveness::Acquire(o);
  ASSERT_TRUE(third);
  // Taking less than one ttl shows that the id was freed by the release and not by the key running
  // out.
  EXPECT_LT(steady_clock::now() - t0, o.ttl);
  // Destroying the holder releases the key just as an explicit Release does, so the key is gone at
  // once.
  third->reset();  // released
  EXPECT_EQ(raw_->Int({"EXISTS", taskQueue::store::InstanceKey("test")}), 0);

  // Nothing renews this key, so it lapses after 300 ms, well within the two TTLs that Acquire is
  // ready to wait.
  raw_->Cmd({"SET", taskQueue::store::InstanceKey("test"), "a process that died", "PX", "300"});
  auto fourth = taskQueue::Liveness::Acquire(o);
  ASSERT_TRUE(fourth);
  // PTTL is negative for a missing key and for one without an expiry, so a positive value shows
  // that the new holder's key exists and will lapse if it is not renewed.
  EXPECT_GT(raw_->Int({"PTTL", taskQueue::store::InstanceKey("test")}), 0);
}

}  // namespace

namespace {

// Runs for one record: a message older than the record's last started run is skipped, the same message
// again runs again, and a second run waits for the first to end (or for the stop).
TEST_F(TaskQueueTest, RunsOfOneRecordNeverOverlapAndStaleMessagesAreSkipped) {
  std::atomic<int> inFlight{0}, most{0};
  std::vector<std::string> ran;
  std::mutex mu;
  std::latch entered(1);
  std::atomic<bool> hold{false};
  taskQueue::TaskTypes types;
  types.AddPerRecord<TaskSiteAnalysis>(
      taskQueue::TaskTypeSiteAnalysis,
      [&](const TaskSiteAnalysis& t) -> Status {
        // most keeps the highest number of runs seen at once. Two overlapping runs of the record
        // would raise it to 2.
        most = std::max(most.load(), ++inFlight);
        {
          std::lock_guard l(mu);
          ran.push_back(t.Sn);
        }
        if (t.Sn == "slow") {
          entered.count_down();
          while (hold) std::this_thread::sleep_for(5ms);
        }
        --inFlight;
        return {};
      },
      [](const TaskSiteAnalysis& t) { return t.Id; }, {.ttl = 3s, .poll = 10ms});
  // The handler is called directly, without a worker or a stream, so the test can choose the
  // message ids and the moment of each run.
  const auto* handler = types.Find(taskQueue::TaskTypeSiteAnalysis);
  ASSERT_NE(handler, nullptr);
  // A random record keeps what is stored for an earlier run of this test from making these
  // messages look stale. The format pads the number with zeros to the 24 hex digits of an id.
  const std::string record = fmt::format("{:024x}", std::random_device{}());
  auto payload = [&](const std::string& sn) {
    // Doubled braces are literal braces to fmt; the two single pairs take the record and the site.
    return fmt::format(R"({{"type":"task_SiteAnalysis","payload":{{"id":"{}","sn":"{}","timePeriod":[]}}}})",
                       record, sn);
  };
  auto run = [&](const std::string& msg, const std::string& sn, std::stop_token stop = {}) {
    return (*handler)(msg, payload(sn), stop);
  };

  ASSERT_TRUE(run("2000-1", "first"));
  // Older than 2000-1, which has already run, so the handler is not entered. The skip still counts
  // as success.
  ASSERT_TRUE(run("1000-5", "stale"));
  ASSERT_TRUE(run("2000-1", "again"));
  EXPECT_EQ(log_->Count({"Skipping task 1000-5: a later run of its record has started"}), 1u) << log_->Text();

  // Set before the slow run starts, so that run cannot get past its loop until the test lets it.
  hold = true;
  std::jthread slow([&] { EXPECT_TRUE(run("3000-0", "slow")); });
  entered.wait();
  std::jthread waiting([&] { EXPECT_TRUE(run("4000-0", "next")); });
  // Gives the second run time to reach its wait, and to show up as an overlap if it did not wait.
  std::this_thread::sleep_for(100ms);
  {
    // The slow run still holds the record here, so this third run can end only through the stop.
    // Leaving the block joins its thread before hold is cleared, so it cannot slip in afterwards.
    std::stop_source stop;
    std::jthread stopped([&] {
      auto st = run("5000-0", "stopped", stop.get_token());
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(taskQueue::kInterrupted)) << st.error().message;
    });
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  }
  hold = false;
  slow.join();
  waiting.join();
  std::lock_guard l(mu);
  // "stale" was skipped and "stopped" never started. "next" ran although the newer message 5000-0
  // had been tried before it, because only a started run makes older messages stale.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "again", "slow", "next"}));
  EXPECT_EQ(most.load(), 1);
  raw_->Cmd({"DEL", "vorratoolbox:taskQueue:run:task_SiteAnalysis:" + record});
}

}  // namespace
