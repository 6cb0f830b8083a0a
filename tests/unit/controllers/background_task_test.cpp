// GET /api/backgroundTask/info: the task list in the envelope, and the fixed message when Redis fails.
#include "controllers/background_task.hpp"

#include <boost/json.hpp>

#include "support/queue_fixture.hpp"
#include "support/test_env.hpp"

namespace {

using namespace tq_test;

// Runs the handler directly, without a server, against a real Redis stream. lock_ is made before
// the keys are touched and, being declared first, is destroyed last, after TearDown has deleted
// them.
class BackgroundTaskApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
    lock_ = std::make_unique<ServerLock>(addr);
    redisx::Init(redisx::Config{.Addrs = {addr}, .DB = kDB});
    raw_ = std::make_unique<redisx_test::RawRedis>(addr, kDB);
    // A stream left by an earlier run would make the group creation below fail because the group
    // already exists.
    for (const auto& key : QueueKeys()) raw_->Cmd({"DEL", key});
    ASSERT_TRUE(redisx::XGroupCreate(taskQueue::streamName, taskQueue::groupName, "$"));
  }
  void TearDown() override {
    if (raw_)
      for (const auto& key : QueueKeys()) raw_->Cmd({"DEL", key});
  }
  // Runs the handler on a fresh request; returns the status and the parsed body.
  std::pair<unsigned, boost::json::object> Get() {
    http::Request req{boost::beast::http::verb::get, "/api/backgroundTask/info", 11};
    http::Context c(req, "127.0.0.1");
    // EXPECT is needed here: ASSERT returns without a value, which a function with a result does
    // not allow.
    EXPECT_TRUE(controllers::GetBackgroundTaskList(c));
    return {c.ResponseStatus(), boost::json::parse(c.Response().body()).as_object()};
  }

  std::unique_ptr<ServerLock> lock_;
  std::unique_ptr<redisx_test::RawRedis> raw_;
};

TEST_F(BackgroundTaskApiTest, AnswersTheListOrTheReadFailure) {
  auto [status, body] = Get();
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(body["code"], 0);
  EXPECT_EQ(body["data"], boost::json::array{});

  // No consumer reads the message, so it is listed as pending with 0 retries, its payload kept as
  // a string.
  auto id = redisx::XAdd(taskQueue::streamName, redisx::FieldValues{{"payload", "{}"}});
  ASSERT_TRUE(id);
  std::tie(status, body) = Get();
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(boost::json::serialize(body["data"]),
            R"([{"id":")" + *id + R"(","status":"pending","retry":0,"payload":"{}"}])");

  // Replacing the stream with a plain string makes stream commands fail with a type error while
  // the server stays up.
  raw_->Cmd({"DEL", std::string(taskQueue::streamName)});
  raw_->Cmd({"SET", std::string(taskQueue::streamName), "x"});
  std::tie(status, body) = Get();
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(body["message"], "Database read failed. (MongoDb)");
  EXPECT_FALSE(body.contains("data"));
}

}  // namespace
