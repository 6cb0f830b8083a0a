#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>

#include "networkEvents/connect_context.hpp"
#include "support/xlog/server_fixture.hpp"

namespace {

using namespace xlogtest;
using networkEvents::XlogSiteInfo;
using List = std::vector<XlogSiteInfo>;

bool Has(const List& l, const std::string& uuid, const std::string& sn) {
  for (const auto& r : l)
    if (r.uuid == uuid && r.sn == sn) return true;
  return false;
}

TEST_F(DeviceServerTest, HandshakeRegistersAndTheSnArrivesLater) {
  auto d = Connect(Uuid(1));
  ASSERT_TRUE(WaitList([&](const List& l) { return Has(l, Uuid(1), ""); }));
  // Garbage, then the SN packet split over three writes.
  std::string sn = Packet(0x01, SiteInfo("SN123"));
  d->Send("\xde\xad\xbe\xef garbage");
  d->Send(sn.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d->Send(sn.substr(10, 40));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d->Send(sn.substr(50));
  EXPECT_TRUE(WaitList([&](const List& l) { return Has(l, Uuid(1), "SN123"); }));
  d->SendHeartbeat("alive");
  EXPECT_TRUE(log_->WaitFor(Uuid(1) + " - 接收到心跳：alive"));
}

TEST_F(DeviceServerTest, BadHandshakeLeavesTheConnectionOpenAndUnregistered) {
  FakeDevice d(server_->Port(), Uuid(2));
  d.Send(HandshakeRequest(kNewIv, Uuid(2)).substr(0, 71));
  EXPECT_TRUE(log_->WaitFor("握手失败"));
  EXPECT_NE(log_->Entries().back().find("expected 72, got 71"), std::string::npos);
  EXPECT_TRUE(server_->GetConnectList().empty());
  // The same connection may still handshake.
  EXPECT_EQ(d.Handshake(), kAnswer);
  EXPECT_TRUE(WaitList([&](const List& l) { return l.size() == 1; }));
}

TEST_F(DeviceServerTest, OversizedPacketDoesNotStopTheConnection) {
  auto d = Connect(Uuid(3));
  std::string big = RawPacket(0x41, std::string(2 * xlog::kMaxPacketSize, 'z'));
  d->Send(big);
  d->SendSn("AFTER");
  EXPECT_TRUE(WaitList([&](const List& l) { return Has(l, Uuid(3), "AFTER"); }));
  EXPECT_EQ(log_->Count("dropped"), 1u);
}

TEST_F(DeviceServerTest, CommandRoundTrip) {
  auto d = Connect(Uuid(4));
  d->Serve([](const std::string&) { return std::vector<std::string>{"total 0\n", "a.txt\n"}; });
  auto out = networkEvents::SendXlogCmdDate(Uuid(4), "ls");
  ASSERT_TRUE(out) << out.error().message;
  // Each piece replaces the one before it; the closing line is appended.
  EXPECT_EQ(*out, "a.txt\n\n***above is result of:ls");
  auto cmds = d->commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], Uuid(4).substr(28) + "ls");  // the UUID's last 8 characters, then the command
  EXPECT_EQ(log_->Count(Uuid(4) + " - 回传结果："), 1u);
}

// A device that stops reading: the server's writes stall once the socket buffers are full. Either bound
// (the write's deadline, the queue behind it) must close the connection, after which a command fails at
// once instead of waiting behind the stalled write.
TEST_F(DeviceServerTest, DeviceThatStopsReadingIsDisconnected) {
  struct Case {
    const char* name;
    std::chrono::milliseconds writeTimeout;
    size_t maxQueued;
    const char* logged;
  };
  for (const Case& c : {Case{"write deadline", std::chrono::milliseconds(300), 1000, "xlog write timed out"},
                        Case{"queue bound", std::chrono::minutes(5), 2, "xlog send queue full"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    networkEvents::ServerOptions o;
    o.sendTimeout = std::chrono::milliseconds(100);
    o.writeTimeout = c.writeTimeout;
    o.maxQueuedPackets = c.maxQueued;
    StartServer(o);
    auto d = Connect(Uuid(6));  // handshakes, then never reads again
    ASSERT_TRUE(WaitList([](const List& l) { return l.size() == 1; }));
    // Commands of 8 MiB overflow the loopback buffers of both ends after a couple of packets.
    const std::string big(8 << 20, 'x');
    for (int i = 0; i < 8 && !server_->GetConnectList().empty(); ++i) {
      auto out = networkEvents::SendXlogCmdDate(Uuid(6), big);
      ASSERT_FALSE(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(WaitList([](const List& l) { return l.empty(); }));
    EXPECT_TRUE(log_->WaitFor(c.logged));
    auto after = networkEvents::SendXlogCmdDate(Uuid(6), "ls");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "send xlog cmd filed : Connect missing, UUID: " + Uuid(6));
  }
}

TEST_F(DeviceServerTest, UnknownDevice) {
  auto out = networkEvents::SendXlogCmdDate("nobody", "ls");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "send xlog cmd filed : Connect missing, UUID: nobody");
}

TEST_F(DeviceServerTest, LateAnswerReachesNoLaterCall) {
  TearDown();
  StartServer(std::chrono::milliseconds(300));
  auto d = Connect(Uuid(5));
  std::atomic<int> n = 0;
  // The first command is answered after its time limit, the second at once.
  d->Serve([&](const std::string&) {
    if (n++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::vector<std::string>{"output " + std::to_string(n.load()) + "\n"};
  });
  auto first = networkEvents::SendXlogCmdDate(Uuid(5), "slow");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "send xlog cmd timeout, UUID: " + Uuid(5) + ", err: context deadline exceeded");
  ASSERT_TRUE(log_->WaitFor(Uuid(5) + " - 回传结果：output 1"));  // it went to a queue nobody waits on
  auto second = networkEvents::SendXlogCmdDate(Uuid(5), "fast");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "output 2\n\n***above is result of:fast");
}

TEST(ConnectContext, OfTwoSimultaneousSendsExactlyOneProceeds) {
  xlog::Settings settings{kKey, kIv, kAnswer};
  networkEvents::ConnectContext ctx(settings);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> won = 0;
  std::mutex mu;
  std::shared_ptr<networkEvents::DoneChan> first;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (auto chan = ctx.BeginCommand("packet " + std::to_string(i))) {
          ++won;
          std::lock_guard lock(mu);
          first = chan;
        }
      });
  }
  EXPECT_EQ(won, 1);
  ASSERT_TRUE(ctx.TakeSendBuffer());
  EXPECT_FALSE(ctx.TakeSendBuffer());
  // Written, but still waiting for its output: a second caller must not take that output.
  EXPECT_FALSE(ctx.BeginCommand("too soon"));
  ctx.EndCommand(first);
  auto chan = ctx.BeginCommand("next");
  ASSERT_TRUE(chan);
  // The output goes to the newest queue, once.
  EXPECT_TRUE(ctx.OfferCmdResult("out"));
  EXPECT_FALSE(ctx.OfferCmdResult("again"));
  EXPECT_EQ(chan->WaitUntil(std::chrono::steady_clock::now()), "out");
}

TEST_F(DeviceServerTest, ReconnectedDeviceStaysRegisteredWhenItsOldConnectionCloses) {
  auto older = Connect(Uuid(7));
  auto newer = Connect(Uuid(7));
  older->Close();
  ASSERT_TRUE(log_->WaitFor("断开连接端口 UUID: " + Uuid(7)));
  EXPECT_TRUE(Has(server_->GetConnectList(), Uuid(7), ""));
  newer->Serve([](const std::string&) { return std::vector<std::string>{"here\n"}; });
  auto out = networkEvents::SendXlogCmdDate(Uuid(7), "who");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "here\n\n***above is result of:who");
  newer->Close();
  EXPECT_TRUE(WaitList([](const List& l) { return l.empty(); }));
}

TEST_F(DeviceServerTest, Paging) {
  auto empty = networkEvents::GetXlogManageList(1, 20);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.total, 0u);
  std::vector<std::unique_ptr<FakeDevice>> devices;
  for (int i = 0; i < 25; ++i) devices.push_back(Connect(Uuid(100 + i)));
  ASSERT_TRUE(WaitList([](const List& l) { return l.size() == 25; }));
  struct Case {
    uint64_t page, size, rows;
  } cases[] = {{1, 20, 20},        {2, 20, 5}, {3, 20, 0},
               {1, 100, 25},       {25, 1, 1}, {UINT64_MAX, UINT64_MAX, 0},
               {1, UINT64_MAX, 25}};
  for (auto c : cases) {
    auto p = networkEvents::GetXlogManageList(c.page, c.size);
    EXPECT_EQ(p.data.size(), c.rows) << c.page << "/" << c.size;
    EXPECT_EQ(p.total, 25u);
    EXPECT_EQ(p.pageNum, c.page);
    EXPECT_EQ(p.pageSize, c.size);
  }
  // The pages together list every device once.
  std::set<std::string> seen;
  for (uint64_t page = 1; page <= 3; ++page)
    for (const auto& r : networkEvents::GetXlogManageList(page, 10).data) seen.insert(r.uuid);
  EXPECT_EQ(seen.size(), 25u);
}

}  // namespace
