// The terminal endpoints and the global WebSocket behind a real HTTP server (the /api group here has no
// access check: that check is tested on its own).
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "controllers/websocket.hpp"
#include "controllers/xlog.hpp"
#include "http/server.hpp"
#include "support/xlog/server_fixture.hpp"

namespace {

using namespace xlogtest;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct XlogApiAnswer {
  unsigned status = 0;
  boost::json::value body;
};

class XlogApiTest : public DeviceServerTest {
 protected:
  void SetUp() override {
    DeviceServerTest::SetUp();
    auto app = std::make_shared<http::App>();
    http::Group api = app->Group("/api");
    // Pings every 100 ms, a read deadline of 1.5 s: a tab that answers keeps its connection even when a
    // loaded machine delays a few pongs.
    api.Get("/ws/global/:id", controllers::GlobalWebSocketWith(
                                  {std::chrono::milliseconds(100), std::chrono::milliseconds(1500)}));
    // As served by one instance: the device list on the I/O thread.
    controllers::RegisterXlogRoutes(api, http::RunOn::IoThread);
    http::ServerOptions o;
    o.ioThreads = 2;
    o.handlerThreads = 4;
    http_ = std::make_unique<http::Server>(app, o);
    ASSERT_TRUE(http_->Listen("127.0.0.1", "0"));
    httpThread_ = std::jthread([this] { http_->Run(); });
  }
  void TearDown() override {
    http_->Stop();
    httpThread_.join();
    DeviceServerTest::TearDown();
  }

  XlogApiAnswer Call(bhttp::verb method, const std::string& target, const std::string& body = "") {
    net::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), http_->Port()));
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "x");
    if (!body.empty()) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    boost::system::error_code ec;
    return {res.result_int(), boost::json::parse(res.body(), ec)};
  }

  std::unique_ptr<http::Server> http_;
  std::jthread httpThread_;
};

TEST_F(XlogApiTest, SiteListParameters) {
  auto a = Call(bhttp::verb::get, "/api/xlog/manage/siteList");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(boost::json::serialize(a.body.at("data")), R"({"data":[],"pageSize":20,"pageNum":1,"total":0})");
  for (const char* q :
       {"pageNum=0", "pageNum=-1", "pageSize=abc", "pageSize=1.5", "pageNum=99999999999999999999"}) {
    auto bad = Call(bhttp::verb::get, std::string("/api/xlog/manage/siteList?") + q);
    EXPECT_EQ(bad.status, 400u) << q;
    EXPECT_EQ(bad.body.at("message"), "Invalid request para") << q;
  }
  auto d = Connect(Uuid(1));
  ASSERT_TRUE(WaitList([](const auto& l) { return l.size() == 1; }));
  auto one = Call(bhttp::verb::get, "/api/xlog/manage/siteList?pageNum=1&pageSize=5");
  EXPECT_EQ(boost::json::serialize(one.body.at("data")),
            R"({"data":[{"sn":"","uuid":")" + Uuid(1) + R"("}],"pageSize":5,"pageNum":1,"total":1})");

  // Pages of two over three devices: each device once, the total on every page, nothing past the end.
  auto d2 = Connect(Uuid(3));
  auto d3 = Connect(Uuid(4));
  ASSERT_TRUE(WaitList([](const auto& l) { return l.size() == 3; }));
  std::set<std::string> seen;
  for (auto [page, rows] :
       std::vector<std::pair<int64_t, size_t>>{{1, 2}, {2, 1}, {3, 0}, {int64_t{1} << 62, 0}}) {
    auto p = Call(bhttp::verb::get, "/api/xlog/manage/siteList?pageSize=2&pageNum=" + std::to_string(page));
    ASSERT_EQ(p.status, 200u) << page;
    const auto& data = p.body.at("data");
    EXPECT_EQ(data.at("total"), 3) << page;
    ASSERT_EQ(data.at("data").as_array().size(), rows) << page;
    for (const auto& row : data.at("data").as_array()) seen.insert(std::string(row.at("uuid").as_string()));
  }
  EXPECT_EQ(seen, (std::set<std::string>{Uuid(1), Uuid(3), Uuid(4)}));
}

TEST_F(XlogApiTest, TerminalSend) {
  auto d = Connect(Uuid(2));
  d->Serve([](const std::string& cmd) { return std::vector<std::string>{"ran " + cmd.substr(8) + "\n"}; });
  auto ok = Call(bhttp::verb::post, "/api/xlog/terminal/" + Uuid(2), R"("ls -l")");
  ASSERT_EQ(ok.status, 200u) << boost::json::serialize(ok.body);
  EXPECT_EQ(ok.body.at("data"), "ran ls -l\n\n***above is result of:ls -l");
  EXPECT_TRUE(log_->WaitFor("Send xlog cmd: " + Uuid(2) + " - ls -l"));

  for (const char* body : {R"({"cmd":"ls"})", "ls", "", "42"}) {
    auto bad = Call(bhttp::verb::post, "/api/xlog/terminal/" + Uuid(2), body);
    EXPECT_EQ(bad.status, 400u) << body;
    EXPECT_EQ(bad.body.at("message"), "Invalid request body") << body;
  }
  auto missing = Call(bhttp::verb::post, "/api/xlog/terminal/abc", R"("ls")");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body.at("code"), 500);
  EXPECT_EQ(missing.body.at("message"), "send xlog cmd filed : Connect missing, UUID: abc");
}

// A browser tab: a WebSocket client on its own thread whose pending read answers the server's pings.
class Tab {
 public:
  Tab(uint16_t port, const std::string& sid, bool answerPings = true) : ws_(ioc_) {
    tcp::resolver r(ioc_);
    net::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([sid](websocket::request_type& req) {
      if (!sid.empty()) req.set(bhttp::field::cookie, "sid=" + sid);
    }));
    ws_.handshake("127.0.0.1", "/api/ws/global/1");
    if (answerPings) {
      readNext();
      thread_ = std::jthread([this] { ioc_.run(); });
    }
  }
  // The messages the server sent, in arrival order.
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  ~Tab() { Close(); }
  void Send(const std::string& text) {
    // The text must outlive the write, which ends after this posted function has returned.
    auto owned = std::make_shared<const std::string>(text);
    net::post(ioc_, [this, owned] { ws_.async_write(net::buffer(*owned), [owned](auto, auto) {}); });
  }
  void Close() {
    if (thread_.joinable()) {
      net::post(ioc_, [this] { ws_.async_close(websocket::close_code::normal, [](auto) {}); });
      thread_.join();
    } else {
      boost::system::error_code ec;
      ws_.next_layer().close(ec);
    }
  }
  // True when the server closed the connection (for a tab that does not read).
  bool ClosedByServer() {
    char c;
    boost::system::error_code ec;
    ws_.next_layer().read_some(net::buffer(&c, 1), ec);  // pings arrive first, then the end
    while (!ec) ws_.next_layer().read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  // A pending read also answers the server's pings.
  void readNext() {
    ws_.async_read(buf_, [this](boost::system::error_code ec, size_t) {
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        received_.push_back(beast::buffers_to_string(buf_.data()));
      }
      buf_.clear();
      readNext();
    });
  }

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::jthread thread_;
};

bool Registered(const std::string& id) {
  auto ids = controllers::GlobalWebSocketClientIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_F(XlogApiTest, WebSocketRegistryBySession) {
  testing::internal::CaptureStdout();
  auto first = std::make_unique<Tab>(http_->Port(), "S1");
  // The registration follows the upgrade on the server's side: the second tab must register after it.
  for (int i = 0; i < 200 && !Registered("S1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Registered("S1"));
  auto second = std::make_unique<Tab>(http_->Port(), "S1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  second->Send("hello");
  // The earlier tab's end must leave the later tab registered.
  first->Close();
  ASSERT_TRUE(log_->WaitFor("GlobalWebSocket read err"));
  EXPECT_TRUE(Registered("S1"));
  // Pings keep a reading tab alive past its read deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(Registered("S1"));
  second->Close();
  ASSERT_TRUE(log_->WaitFor("GlobalWebSocket read err", 2));
  EXPECT_FALSE(Registered("S1"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Client connected: S1\n"), 0u) << out;
  EXPECT_NE(out.find("[S1] recv: hello\n"), std::string::npos) << out;
  EXPECT_NE(out.find("🟢 发送 ping\n"), std::string::npos) << out;
  EXPECT_NE(out.find("📡 收到 pong 响应\n"), std::string::npos) << out;
}

TEST_F(XlogApiTest, WebSocketWithoutPongsIsDropped) {
  auto before = controllers::GlobalWebSocketClientIDs();
  Tab silent(http_->Port(), "", /*answerPings=*/false);
  // Registered under a fresh UUID.
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    for (const auto& x : controllers::GlobalWebSocketClientIDs())
      if (std::find(before.begin(), before.end(), x) == before.end()) id = x;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedByServer());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  ASSERT_TRUE(log_->WaitFor("i/o timeout"));
  // The time-out is logged before the connection leaves the registry: give the removal a moment.
  for (int i = 0; i < 200 && Registered(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Registered(id));
}

// Messages pushed from many threads while the pings run: one writer per client, so no frame overlaps
// another (Beast allows one write at a time) and each thread's messages arrive whole and in order.
TEST_F(XlogApiTest, WebSocketMessagesFromManyThreadsShareTheOneWriter) {
  Tab tab(http_->Port(), "PUSH");
  for (int i = 0; i < 100 && !Registered("PUSH"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Registered("PUSH"));
  constexpr int kThreads = 4, kEach = 40;
  {
    std::vector<std::jthread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          std::string text = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(1000, 'x');
          // A full queue refuses; wait for the writer to catch up.
          while (!controllers::SendToGlobalClient("PUSH", text))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (i % 10 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(60));  // let pings interleave
        }
      });
    }
  }
  std::vector<std::string> got;
  for (int i = 0; i < 500 && got.size() < kThreads * kEach; ++i) {
    got = tab.Received();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got) {
    const int t = std::stoi(m);
    const int i = std::stoi(m.substr(m.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(m.size(), m.find(':', 2) + 1 + 1000);
  }
  EXPECT_TRUE(Registered("PUSH"));  // the pings went on all along
  EXPECT_FALSE(controllers::SendToGlobalClient("nobody", "x"));
}

// A client that does not read: its queue fills and further messages are refused, not held.
TEST_F(XlogApiTest, WebSocketQueueIsBounded) {
  Tab silent(http_->Port(), "STUCK", /*answerPings=*/false);
  for (int i = 0; i < 100 && !Registered("STUCK"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Registered("STUCK"));
  const std::string big(64 * 1024, 'y');
  int accepted = 0;
  while (accepted < 1000 && controllers::SendToGlobalClient("STUCK", big)) ++accepted;
  EXPECT_LT(accepted, 1000);  // refused once the socket buffers and the 64 queued messages are full
  EXPECT_GE(accepted, 64);
}

TEST_F(XlogApiTest, PlainRequestToTheWebSocketRoute) {
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), http_->Port()));
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/api/ws/global/1", 11};
  req.set(bhttp::field::host, "x");
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 426u);
}

}  // namespace
