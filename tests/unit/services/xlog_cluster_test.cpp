// The terminal across instances: two instances' relays in one process on the test Redis, the device
// server held by instance "a". A call made through "b" travels over the pub/sub channels to "a".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cache/redisx/redisx.hpp"
#include "repositories/redis/xlog_directory.hpp"
#include "services/xlog_cluster.hpp"
#include "support/test_env.hpp"
#include "support/xlog/server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace xlogtest;
using services::XlogCluster;

constexpr std::string_view kLive = "vorratoolbox:test:xlogLive:";

std::string LiveKey(std::string_view instance) {
  return std::string(kLive).append(instance);
}

Status DeleteDirectory() {
  for (std::string_view pattern : {"vorratoolbox:xlog:*", "vorratoolbox:test:xlogLive:*"}) {
    auto n = redisx::EvalInt(
        "for _, k in ipairs(redis.call('KEYS', ARGV[1])) do redis.call('DEL', k) end return 0", {},
        {std::string(pattern)});
    if (!n) return std::unexpected(n.error());
  }
  return {};
}

class XlogClusterTest : public DeviceServerTest {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
    ASSERT_TRUE(redisx::Init(redisx::Config{.Addrs = {addr}, .DB = 12}));
    ASSERT_TRUE(DeleteDirectory());
    for (auto id : {"a", "b"})
      ASSERT_TRUE(redisx::EvalInt("return redis.call('SET', KEYS[1], '1') and 1", {LiveKey(id)}, {}));
    a_ = Make("a");
    b_ = Make("b");
    observer_ = a_;
    StartServer(std::chrono::milliseconds(400));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
  }
  void TearDown() override {
    DeviceServerTest::TearDown();
    a_->Stop();
    b_->Stop();
    (void)DeleteDirectory();
  }
  static std::shared_ptr<XlogCluster> Make(std::string id) {
    return std::make_shared<XlogCluster>(services::XlogClusterOptions{.instanceID = std::move(id),
                                                                      .livenessPrefix = std::string(kLive),
                                                                      .sweep = 100ms,
                                                                      .sendTimeout = 400ms});
  }
  // Waits until instance `c` lists `total` devices; answers the page.
  static networkEvents::XlogPage WaitTotal(XlogCluster& c, uint64_t total) {
    networkEvents::XlogPage page;
    for (int i = 0; i < 300; ++i) {
      auto p = c.Page(1, 20);
      if (p) page = *p;
      if (p && p->total == total) break;
      std::this_thread::sleep_for(10ms);
    }
    return page;
  }

  std::shared_ptr<XlogCluster> a_, b_;
};

TEST_F(XlogClusterTest, CallsReachTheHoldingInstanceWithTheLocalTexts) {
  auto d = Connect(Uuid(1));
  d->SendSn("SN-A1");
  d->Serve([](const std::string& cmd) {
    if (cmd.ends_with("quiet")) {
      std::this_thread::sleep_for(700ms);  // past the holder's time limit
      return std::vector<std::string>{"late\n"};
    }
    return std::vector<std::string>{"out of " + cmd.substr(8) + "\n"};
  });
  auto page = WaitTotal(*b_, 1);
  ASSERT_EQ(page.data.size(), 1u);
  EXPECT_EQ(page.data[0].uuid, Uuid(1));
  for (int i = 0; i < 100 && WaitTotal(*b_, 1).data[0].sn != "SN-A1"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(WaitTotal(*b_, 1).data[0].sn, "SN-A1");

  struct Case {
    std::string uuid, cmd, want;
    bool ok;
  };
  for (const Case& c : {
           Case{Uuid(1), "ls", "out of ls\n\n***above is result of:ls", true},
           Case{Uuid(1), "quiet",
                "send xlog cmd timeout, UUID: " + Uuid(1) + ", err: context deadline exceeded", false},
           Case{Uuid(2), "ls", "send xlog cmd filed : Connect missing, UUID: " + Uuid(2), false},
       }) {
    const auto started = std::chrono::steady_clock::now();
    auto out = b_->Send(c.uuid, c.cmd);
    ASSERT_EQ(out.has_value(), c.ok) << c.cmd;
    EXPECT_EQ(out ? *out : out.error().message, c.want);
    if (c.uuid == Uuid(2)) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
  }
  // The late output of the slow command is not the next call's answer.
  ASSERT_TRUE(log_->WaitFor(Uuid(1) + " - 回传结果：late"));
  auto next = b_->Send(Uuid(1), "pwd");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "out of pwd\n\n***above is result of:pwd");
}

TEST_F(XlogClusterTest, ADeviceLeavesWithItsConnectionOrItsDeadInstance) {
  auto d1 = Connect(Uuid(3));
  auto d2 = Connect(Uuid(4));
  ASSERT_EQ(WaitTotal(*b_, 2).total, 2u);
  d1->Close();
  EXPECT_EQ(WaitTotal(*b_, 1).total, 1u);
  // An instance that died without a word: its liveness key has lapsed, so the sweeps remove its devices.
  ASSERT_TRUE(redis::RegisterDevice("ghost", {"dev-g", "", "ghost/1"}));
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = redis::DeviceInstance("dev-g").value() == std::nullopt;
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(WaitTotal(*b_, 1).total, 1u);
}

TEST_F(XlogClusterTest, OnlyTheConnectionThatWroteAnEntryRemovesIt) {
  const redis::DirectoryEntry older{"dev-x", "SN-X", "c/1"}, newer{"dev-x", "SN-X", "c/2"};
  for (auto id : {"c", "d"})
    ASSERT_TRUE(redisx::EvalInt("return redis.call('SET', KEYS[1], '1') and 1", {LiveKey(id)}, {}));
  ASSERT_TRUE(redis::RegisterDevice("c", older));
  ASSERT_TRUE(redis::RegisterDevice("c", newer));  // the device reconnected
  ASSERT_TRUE(redis::UnregisterDevice("c", older));
  EXPECT_EQ(redis::DeviceInstance("dev-x").value(), std::optional<std::string>("c"));
  // It moves to "d": "c" no longer counts it, and the end of c's connection leaves it listed.
  ASSERT_TRUE(redis::RegisterDevice("d", {"dev-x", "SN-X", "d/1"}));
  EXPECT_EQ(redis::InstanceDeviceCount("c").value(), 0u);
  ASSERT_TRUE(redis::UnregisterDevice("c", newer));
  EXPECT_EQ(redis::DeviceInstance("dev-x").value(), std::optional<std::string>("d"));
  // A holder listed but not listening (died a moment ago): the call fails at once.
  const auto started = std::chrono::steady_clock::now();
  auto out = b_->Send("dev-x", "ls");
  EXPECT_FALSE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Pages past the end keep the total.
  auto far = b_->Page(UINT64_MAX, UINT64_MAX);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->data.empty());
  EXPECT_EQ(far->total, 1u);
}

}  // namespace
