#pragma once
// A device server on 127.0.0.1 with a free port, installed as the process's server while the test runs.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_device.hpp"
#include "log_capture.hpp"
#include "networkEvents/network_events.hpp"

namespace xlogtest {

class DeviceServerTest : public testing::Test {
 protected:
  void StartServer(std::chrono::milliseconds sendTimeout = std::chrono::seconds(10)) {
    networkEvents::ServerOptions o;
    o.sendTimeout = sendTimeout;
    StartServer(o);
  }
  void StartServer(networkEvents::ServerOptions o) {
    o.host = "127.0.0.1";
    o.port = "0";
    server_ = std::make_shared<networkEvents::Server>(xlog::Settings{kKey, kIv, kAnswer}, o);
    if (observer_) server_->Observe(observer_);
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    networkEvents::Install(server_);
  }
  void SetUp() override { StartServer(); }
  void TearDown() override {
    networkEvents::Install(nullptr);
    if (server_) server_->Stop();
  }

  // A device that has completed its handshake.
  std::unique_ptr<FakeDevice> Connect(std::string uuid) {
    auto d = std::make_unique<FakeDevice>(server_->Port(), std::move(uuid));
    EXPECT_EQ(d->Handshake(), kAnswer);
    return d;
  }

  static std::string Uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
  }

  // Waits until the list satisfies `pred`.
  template <class Pred>
  bool WaitList(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred(server_->GetConnectList())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  LogCapture log_;
  std::shared_ptr<networkEvents::ConnectionObserver> observer_;  // told of the connections, when set
  std::shared_ptr<networkEvents::Server> server_;
};

}  // namespace xlogtest
