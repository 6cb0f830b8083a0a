#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <latch>
#include <thread>

#include "http/server.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A graceful stop: the request in hand is answered (and told the connection closes), an idle keep-alive
// connection is closed at once, and no new connection is taken.
TEST(ServerShutdown, FinishesTheRequestInHandAndTakesNoMore) {
  auto app = std::make_shared<http::App>();
  std::latch entered(1);
  app->Get("/slow", [&entered](http::Context& c) {
    entered.count_down();
    std::this_thread::sleep_for(300ms);
    return c.SendString("done");
  });
  app->Get(
      "/ping", [](http::Context& c) { return c.SendString("pong"); }, http::RunOn::IoThread);
  http::Server server(app, {.ioThreads = 2, .handlerThreads = 2});
  ASSERT_TRUE(server.Listen("127.0.0.1", "0"));
  std::jthread serving([&] { server.Run(); });
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), server.Port());
  net::io_context io;

  tcp::socket idle(io);
  idle.connect(ep);
  net::write(idle, net::buffer(std::string("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::array<char, 256> first{};
  ASSERT_GT(idle.read_some(net::buffer(first)), 0u);  // answered, now idle on keep-alive

  tcp::socket busy(io);
  busy.connect(ep);
  net::write(busy, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  entered.wait();

  bool drained = false;
  std::jthread stopping([&] { drained = server.Shutdown(5s); });

  std::string answer;
  boost::system::error_code ec;
  net::read(busy, net::dynamic_buffer(answer), ec);  // to the server's close
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("done")) << answer;

  std::string rest;
  net::read(idle, net::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_TRUE(rest.empty());

  stopping.join();
  serving.join();
  EXPECT_TRUE(drained);
  tcp::socket late(io);
  late.connect(ep, ec);
  EXPECT_TRUE(ec) << "a connection was accepted after the stop";
}

// A request that has begun to arrive when the stop comes is no longer idle: the rest of it is read and it
// is answered, whether the stop found it in its head or in its body.
TEST(ServerShutdown, AnswersARequestStillArriving) {
  auto app = std::make_shared<http::App>();
  app->Post("/echo", [](http::Context& c) { return c.SendString("got " + std::string(c.Body())); });
  struct Case {
    const char* before;  // sent before the stop
    const char* after;   // sent once the stop has closed the idle connections
  };
  for (const Case& c : {Case{"POST /echo HTTP/1.1\r\nHost: x\r\nConte", "nt-Length: 3\r\n\r\nabc"},
                        Case{"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na", "bc"}}) {
    http::Server server(app, {.ioThreads = 1, .handlerThreads = 2});
    ASSERT_TRUE(server.Listen("127.0.0.1", "0"));
    std::jthread serving([&] { server.Run(); });
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), server.Port());
    net::io_context io;
    tcp::socket idle(io);
    idle.connect(ep);
    tcp::socket arriving(io);
    arriving.connect(ep);
    net::write(arriving, net::buffer(std::string(c.before)));
    std::this_thread::sleep_for(100ms);  // the first bytes reach the server before the stop

    bool drained = false;
    std::jthread stopping([&] { drained = server.Shutdown(5s); });
    std::string rest;
    boost::system::error_code ec;
    net::read(idle, net::dynamic_buffer(rest), ec);  // the stop has begun: the idle connection is closed
    EXPECT_EQ(ec, net::error::eof) << c.before;

    net::write(arriving, net::buffer(std::string(c.after)), ec);
    EXPECT_FALSE(ec) << c.before << ": " << ec.message();
    std::string answer;
    net::read(arriving, net::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.before << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("got abc")) << answer;
    stopping.join();
    serving.join();
    EXPECT_TRUE(drained) << c.before;
  }
}

// A request that outlasts the bound is cut there: the stop never waits longer than it was given.
TEST(ServerShutdown, GivesUpAtItsBound) {
  auto app = std::make_shared<http::App>();
  std::latch entered(1);
  std::latch release(1);
  app->Get("/stuck", [&](http::Context& c) {
    entered.count_down();
    release.wait();
    return c.SendString("late");
  });
  http::Server server(app, {.ioThreads = 1, .handlerThreads = 2});
  ASSERT_TRUE(server.Listen("127.0.0.1", "0"));
  std::jthread serving([&] { server.Run(); });
  net::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.Port()));
  net::write(s, net::buffer(std::string("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n")));
  entered.wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.Shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  serving.join();
  release.count_down();
}

}  // namespace
