/*
 * Runs a real server on a loopback port and talks to it in raw HTTP text, so framing, keep-alive,
 * limits and connection closing are checked as bytes on the wire. A test registers its routes on
 * app_, calls Start, then sends requests through Exchange, which returns what the server wrote up
 * to the close. TearDown stops the server before joining its thread. Since Exchange waits for the
 * close, a request must either ask for it or lead the server to it.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <latch>
#include <thread>

#include "http/server.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Owns one server for each test. Members are destroyed in reverse order, so thread_, which joins
// in its destructor, ends before the server it runs and the app are released.
class ServerTest : public testing::Test {
 protected:
  void Start(http::ServerOptions opt = {}) {
    // A single I/O thread is deliberate: a handler that occupied it would stall every other
    // connection, which makes such a fault visible. These two assignments override whatever the
    // caller put in opt; its other fields are kept.
    opt.ioThreads = 1;
    opt.handlerThreads = 4;
    server_ = std::make_unique<http::Server>(app_, opt);
    // Port 0 lets the system pick a free port, which Port() then reports. A failed assertion
    // returns from Start alone and leaves thread_ without a thread, the reason TearDown tests
    // joinable.
    ASSERT_TRUE(server_->Listen("127.0.0.1", "0"));
    thread_ = std::jthread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Stop must come before the join, because the thread sits in Run until the server is told to
    // end.
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  tcp::socket Connect() {
    // client_ is never run: the calls made on this socket are synchronous and need the context
    // just to construct it.
    tcp::socket s(client_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->Port()));
    return s;
  }
  // Sends raw bytes and reads until the server closes the connection.
  std::string Exchange(const std::string& raw) {
    tcp::socket s = Connect();
    net::write(s, net::buffer(raw));
    std::string out;
    boost::system::error_code ec;
    // The read ends with an error by design, normally end of file. Passing ec keeps that from
    // throwing, and out holds the bytes that arrived before it.
    net::read(s, net::dynamic_buffer(out), ec);
    return out;
  }

  std::shared_ptr<http::App> app_ = std::make_shared<http::App>();
  std::unique_ptr<http::Server> server_;
  std::jthread thread_;
  net::io_context client_;
};

TEST_F(ServerTest, AnswersAndFrameErrors) {
  app_->Get("/ping", [](http::Context& c) { return c.SendString("pong"); });
  app_->Get("/fails", [](http::Context&) -> ::Status { return std::unexpected(Error("it broke")); });
  app_->Get("/throws", [](http::Context&) -> ::Status { throw std::runtime_error("thrown"); });
  app_->Get("/teapot",
            [](http::Context&) -> ::Status { return std::unexpected(http::StatusError(418, "short")); });
  Start();
  struct Case {
    const char* target;
    const char* statusLine;
    const char* body;
  };
  // An error value without a status becomes 500, as does a thrown exception, while StatusError
  // carries its own code. In these cases the message is the body.
  for (Case c : {Case{"/ping", "HTTP/1.1 200 OK", "pong"}, Case{"/fails", "HTTP/1.1 500", "it broke"},
                 Case{"/throws", "HTTP/1.1 500", "thrown"}, Case{"/teapot", "HTTP/1.1 418", "short"},
                 Case{"/missing", "HTTP/1.1 404", "Cannot GET /missing"}}) {
    std::string r =
        Exchange(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.starts_with(c.statusLine)) << c.target << "\n" << r;
    EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << r;
    // Matching from the blank line on proves that the body is exactly this text, with nothing
    // before it.
    EXPECT_TRUE(r.ends_with(std::string("\r\n\r\n") + c.body)) << r;
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  app_->Get("/ping", [](http::Context& c) { return c.SendString("pong"); });
  Start();
  // The three requests go out in one write, so the server must keep the bytes it has read beyond
  // the first request. The last one asks for the close that lets Exchange return.
  std::string r = Exchange(
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  for (size_t at = r.find("HTTP/1.1 200"); at != std::string::npos; at = r.find("HTTP/1.1 200", at + 1))
    ++count;
  EXPECT_EQ(count, 3u) << r;
  // The HEAD answer has no body: exactly two bodies in the stream.
  size_t bodies = 0;
  for (size_t at = r.find("pong"); at != std::string::npos; at = r.find("pong", at + 1)) ++bodies;
  EXPECT_EQ(bodies, 2u) << r;
}

TEST_F(ServerTest, BadInputNeverTakesTheServerDown) {
  app_->Post("/echo", [](http::Context& c) { return c.SendString(std::string(c.Body())); });
  http::ServerOptions opt;
  // The 2048-byte body below is twice this limit.
  opt.bodyLimit = 1024;
  // Bounds the stalled request below, which declares 10 body bytes and sends 3; the client waits
  // about this long for the close.
  opt.readTimeout = std::chrono::seconds(1);
  Start(opt);

  std::string big(2048, 'x');
  std::string tooLarge = Exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + big);
  EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413")) << tooLarge;

  std::string garbage = Exchange("\x01\x02 nonsense\r\n\r\n");
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;

  // A client that stalls mid-request is dropped when the read timeout passes.
  std::string stalled = Exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(stalled, "");

  // A client that goes away before reading its answer.
  {
    // The socket is closed by its destructor at the end of the block, while the server may still
    // be handling the request.
    tcp::socket s = Connect();
    net::write(s, net::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")));
  }
  // The same server instance has been through the bad inputs by now; an ordinary echo shows that
  // it still accepts and answers.
  std::string ok =
      Exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_TRUE(ok.ends_with("abc"));
}

TEST_F(ServerTest, BlockingHandlersDoNotHoldTheIoThread) {
  // If /slow ran on the sole I/O thread, /fast could never be read, the latch would stay shut and
  // the test would hang rather than fail.
  std::latch fastDone(1);
  app_->Get("/slow", [&](http::Context& c) {
    fastDone.wait();  // only the other request's handler can release this one
    return c.SendString("slow");
  });
  app_->Get("/fast", [&](http::Context& c) {
    fastDone.count_down();
    return c.SendString("fast");
  });
  Start();
  auto slow = std::async(std::launch::async, [&] {
    // This client works on a thread of its own and therefore has its own io_context instead of
    // sharing the fixture's.
    net::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->Port()));
    net::write(s, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string out;
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(out), ec);
    return out;
  });
  // Gives /slow time to be inside its handler first. Should /fast win the race, the test would
  // still pass but prove nothing, as the latch would already be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Exchange("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ends_with("fast"));
  EXPECT_TRUE(slow.get().ends_with("slow"));
}

TEST_F(ServerTest, StreamedBodies) {
  // Three chunks of 100 kB produced on demand.
  auto producer = [](std::shared_ptr<int> left) {
    // The count sits behind a shared_ptr so that copies of the callable go on from the same state.
    // A return of 0 marks the end of the stream.
    return [left](char* buf, size_t cap) -> Result<size_t> {
      if (*left == 0) return size_t{0};
      --*left;
      size_t n = std::min<size_t>(cap, 100000);
      std::fill(buf, buf + n, 'z');
      return n;
    };
  };
  // No length is passed, so the answer must be chunked. The count of 1 allows one filled buffer
  // before the end.
  app_->Get("/chunked", [&](http::Context& c) { return c.SendStream(producer(std::make_shared<int>(1))); });
  app_->Get("/sized", [&](http::Context& c) {
    return c.SendStream(
        [sent = std::make_shared<size_t>(0)](char* buf, size_t cap) -> Result<size_t> {
          // The first call yields 5 bytes, or fewer if cap is smaller; once 5 are sent the
          // difference is 0, which reads as the end.
          size_t n = std::min<size_t>(cap, 5 - *sent);
          std::fill(buf, buf + n, 'a');
          *sent += n;
          return n;
        },
        5);
  });
  app_->Get("/broken", [&](http::Context& c) {
    return c.SendStream(
        [](char*, size_t) -> Result<size_t> { return std::unexpected(Error("source lost")); });
  });
  Start();
  std::string chunked = Exchange("GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked"), std::string::npos) << chunked.substr(0, 200);
  EXPECT_TRUE(chunked.ends_with("0\r\n\r\n"));
  // The single fill writes min(cap, 100000) bytes, so this bound requires the server to offer a
  // buffer of at least 65536 bytes.
  EXPECT_GE(std::count(chunked.begin(), chunked.end(), 'z'), 65536);

  std::string sized = Exchange("GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The length passed to SendStream replaces chunked framing with a Content-Length.
  EXPECT_NE(sized.find("Content-Length: 5"), std::string::npos) << sized;
  EXPECT_TRUE(sized.ends_with("\r\n\r\naaaaa")) << sized;

  // The header is already out when the source fails: the connection closes without a final chunk.
  std::string broken = Exchange("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(broken.starts_with("HTTP/1.1 200"));
  // The missing final chunk is the client's sign that the body is incomplete. The request did not
  // ask for a close, so Exchange returns here because the server ended the connection.
  EXPECT_FALSE(broken.ends_with("0\r\n\r\n"));
}

}  // namespace
