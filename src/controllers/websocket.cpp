#include "controllers/websocket.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logger/logger.hpp"

namespace controllers {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr int kTextMessage = 1;
constexpr int kBinaryMessage = 2;

struct Client {
  std::string ID;
  std::shared_ptr<WsStream> Conn;
};

// The registry of connected clients by ID.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients;
};

Registry& Clients() {
  static Registry r;
  return r;
}

// Handlers offered every received message in order until one takes it; this server registers none.
using MessageHandler = std::function<bool(int messageType, std::string_view message)>;
const std::vector<MessageHandler>& Handlers() {
  static const std::vector<MessageHandler> handlers;
  return handlers;
}

// Standard output, unbuffered like the rest of the process's printed lines.
void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Register(const std::shared_ptr<Client>& c) {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  r.clients[c->ID] = c;
}

// Removes the entry only while it is still this client's: when a session opened a second connection, the
// end of the first must not unregister the second.
void Unregister(const std::shared_ptr<Client>& c) {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  auto it = r.clients.find(c->ID);
  if (it != r.clients.end() && it->second == c) r.clients.erase(it);
}

// One connection's reader, ping task and read deadline, all on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Client> client, GlobalWebSocketOptions opt)
      : client_(std::move(client)),
        opt_(opt),
        deadline_(client_->Conn->get_executor()),
        pingTimer_(client_->Conn->get_executor()) {}

  net::awaitable<void> Run(http::Request req) {
    WsStream& ws = *client_->Conn;
    ws.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) {
      logger::Log().Error("GlobalWebSocket upgrade err", {logger::String("err", aec.message())});
      co_return;
    }
    Register(client_);
    Print("Client connected: " + client_->ID + "\n");
    deadline_.expires_after(opt_.readDeadline);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      Print("📡 收到 pong 响应\n");
      deadline_.expires_after(opt_.readDeadline);
    });
    auto ex = ws.get_executor();
    net::co_spawn(ex, watchDeadline(shared_from_this()), net::detached);
    net::co_spawn(ex, pingLoop(shared_from_this()), net::detached);
    co_await readLoop();
    done_ = true;
    deadline_.cancel();
    pingTimer_.cancel();
    Unregister(client_);
    close();
  }

 private:
  net::awaitable<void> readLoop() {
    WsStream& ws = *client_->Conn;
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      if (ec) {
        std::string why = timedOut_ ? std::string("i/o timeout") : ec.message();
        logger::Log().Error("GlobalWebSocket read err", {logger::String("err", why)});
        co_return;
      }
      std::string msg = beast::buffers_to_string(buf.data());
      Print(fmt::format("[{}] recv: {}\n", client_->ID, msg));
      int type = ws.got_text() ? kTextMessage : kBinaryMessage;
      for (const auto& h : Handlers())
        if (h(type, msg)) break;
    }
  }

  // Closes the connection when the deadline passes without a pong moving it on.
  // Each background task holds the session so that it outlives the reader's end.
  net::awaitable<void> watchDeadline(std::shared_ptr<Session> /*self*/) {
    for (;;) {
      co_await deadline_.async_wait(kTuple);
      if (done_) co_return;
      if (deadline_.expiry() <= std::chrono::steady_clock::now()) {
        timedOut_ = true;
        close();
        co_return;
      }
    }
  }

  net::awaitable<void> pingLoop(std::shared_ptr<Session> /*self*/) {
    for (;;) {
      pingTimer_.expires_after(opt_.pingInterval);
      auto [tec] = co_await pingTimer_.async_wait(kTuple);
      if (tec || done_) co_return;
      auto [ec] = co_await client_->Conn->async_ping(websocket::ping_data("ping"), kTuple);
      if (ec) {
        Print("❌ 发送 ping 失败，关闭连接: " + ec.message() + "\n");
        close();
        co_return;
      }
      Print("🟢 发送 ping\n");
    }
  }

  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(*client_->Conn).socket().close(ec);
  }

  std::shared_ptr<Client> client_;
  GlobalWebSocketOptions opt_;
  net::steady_timer deadline_;
  net::steady_timer pingTimer_;
  bool done_ = false;
  bool timedOut_ = false;
};

std::string NewID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

http::Handler GlobalWebSocketWith(GlobalWebSocketOptions options) {
  return [options](http::Context& c) -> ::Status {
    if (!websocket::is_upgrade(c.Raw())) return std::unexpected(http::StatusError(426, "Upgrade Required"));
    std::string id = c.Cookies("sid");
    if (id.empty()) id = NewID();
    c.Upgrade([id = std::move(id), options](beast::tcp_stream stream, http::Request req) {
      auto client = std::make_shared<Client>(Client{id, std::make_shared<WsStream>(std::move(stream))});
      auto session = std::make_shared<Session>(client, options);
      auto ex = client->Conn->get_executor();
      net::co_spawn(
          ex, [session, req = std::move(req)]() mutable { return session->Run(std::move(req)); },
          net::detached);
    });
    return {};
  };
}

::Status GlobalWebSocket(http::Context& c) {
  static const http::Handler handler = GlobalWebSocketWith({});
  return handler(c);
}

std::vector<std::string> GlobalWebSocketClientIDs() {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [id, c] : r.clients) out.push_back(id);
  return out;
}

}  // namespace controllers
