#include "controllers/websocket.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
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
#include "middleware/auth.hpp"

namespace controllers {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr int kTextMessage = 1;
constexpr int kBinaryMessage = 2;

class Connection;

struct Client {
  std::string ID;
  std::shared_ptr<Connection> Conn;
};

// The registry of connected clients by ID. It does not own them: a client lives in its connection's
// coroutine, so a server that stops (and destroys its I/O contexts with the suspended coroutines) leaves
// only expired entries here, never a socket that outlives its context.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<Client>> clients;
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
  if (it == r.clients.end()) return;
  auto current = it->second.lock();
  if (!current || current == c) r.clients.erase(it);
}

std::shared_ptr<Client> Find(const std::string& id) {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  auto it = r.clients.find(id);
  return it == r.clients.end() ? nullptr : it->second.lock();
}

// One connection's reader, writer, ping task and read deadline, all on the connection's strand (the HTTP
// server gives every accepted socket a strand of its own). Beast allows one write at a time, so every
// frame the server sends (pings and messages) goes through the one writer's queue.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(WsStream ws, std::string id, GlobalWebSocketOptions opt)
      : ws_(std::move(ws)),
        id_(std::move(id)),
        opt_(opt),
        deadline_(ws_.get_executor()),
        pingTimer_(ws_.get_executor()),
        wakeWriter_(ws_.get_executor()) {}

  net::any_io_executor get_executor() { return ws_.get_executor(); }

  // Any thread.
  bool Send(std::string text) {
    if (queued_.fetch_add(1) >= opt_.maxQueued) {
      queued_.fetch_sub(1);
      return false;
    }
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->push(Frame{false, std::move(text)});
    });
    return true;
  }

  net::awaitable<void> Run(std::shared_ptr<Client> client, http::Request req, std::string subprotocol) {
    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    if (!subprotocol.empty()) {
      // A browser fails the connection unless the server names one of the subprotocols it offered.
      ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
        res.set(beast::http::field::sec_websocket_protocol, subprotocol);
      }));
    }
    auto [aec] = co_await ws_.async_accept(req, kTuple);
    if (aec) {
      logger::Log().Error("GlobalWebSocket upgrade err", {logger::String("err", aec.message())});
      co_return;
    }
    Register(client);
    Print("Client connected: " + id_ + "\n");
    deadline_.expires_after(opt_.readDeadline);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      Print("📡 收到 pong 响应\n");
      deadline_.expires_after(opt_.readDeadline);
    });
    auto ex = ws_.get_executor();
    wakeWriter_.expires_at(std::chrono::steady_clock::time_point::max());
    net::co_spawn(ex, watchDeadline(shared_from_this()), net::detached);
    net::co_spawn(ex, pingLoop(shared_from_this()), net::detached);
    net::co_spawn(ex, writeLoop(shared_from_this()), net::detached);
    co_await readLoop();
    done_ = true;
    deadline_.cancel();
    pingTimer_.cancel();
    wakeWriter_.cancel();
    Unregister(client);
    close();
  }

 private:
  struct Frame {
    bool ping = false;
    std::string text;
  };

  void push(Frame f) {
    if (done_) {
      if (!f.ping) queued_.fetch_sub(1);
      return;
    }
    outbox_.push_back(std::move(f));
    wakeWriter_.cancel();
  }

  net::awaitable<void> readLoop() {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, kTuple);
      if (ec) {
        std::string why = timedOut_ ? std::string("i/o timeout") : ec.message();
        logger::Log().Error("GlobalWebSocket read err", {logger::String("err", why)});
        co_return;
      }
      std::string msg = beast::buffers_to_string(buf.data());
      Print(fmt::format("[{}] recv: {}\n", id_, msg));
      int type = ws_.got_text() ? kTextMessage : kBinaryMessage;
      for (const auto& h : Handlers())
        if (h(type, msg)) break;
    }
  }

  // The only task that writes to the connection.
  net::awaitable<void> writeLoop(std::shared_ptr<Connection> /*self*/) {
    while (!done_) {
      if (outbox_.empty()) {
        co_await wakeWriter_.async_wait(kTuple);  // cancelled by push and by the reader's end
        wakeWriter_.expires_at(std::chrono::steady_clock::time_point::max());
        continue;
      }
      Frame f = std::move(outbox_.front());
      outbox_.pop_front();
      if (f.ping) {
        auto [ec] = co_await ws_.async_ping(websocket::ping_data("ping"), kTuple);
        if (ec) {
          Print("❌ 发送 ping 失败，关闭连接: " + ec.message() + "\n");
          close();
          co_return;
        }
        Print("🟢 发送 ping\n");
      } else {
        queued_.fetch_sub(1);
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(f.text), kTuple);
        if (ec) {
          close();
          co_return;
        }
      }
    }
  }

  // Closes the connection when the deadline passes without a pong moving it on.
  // Each background task holds the connection so that it outlives the reader's end.
  net::awaitable<void> watchDeadline(std::shared_ptr<Connection> /*self*/) {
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

  net::awaitable<void> pingLoop(std::shared_ptr<Connection> /*self*/) {
    for (;;) {
      pingTimer_.expires_after(opt_.pingInterval);
      auto [tec] = co_await pingTimer_.async_wait(kTuple);
      if (tec || done_) co_return;
      push(Frame{true, {}});
    }
  }

  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  WsStream ws_;
  std::string id_;
  GlobalWebSocketOptions opt_;
  net::steady_timer deadline_;
  net::steady_timer pingTimer_;
  net::steady_timer wakeWriter_;
  std::deque<Frame> outbox_;
  std::atomic<size_t> queued_ = 0;  // messages accepted by Send and not yet written or dropped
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
    // The access token offered as a subprotocol (browsers cannot set Authorization on an upgrade) is
    // named back as the chosen one; the access check has verified it already.
    std::string subprotocol(middleware::WebSocketBearerProtocol(c.Raw()).value_or(""));
    c.Upgrade([id = std::move(id), options, subprotocol = std::move(subprotocol)](beast::tcp_stream stream,
                                                                                  http::Request req) {
      auto conn = std::make_shared<Connection>(WsStream(std::move(stream)), id, options);
      auto client = std::make_shared<Client>(Client{id, conn});
      net::co_spawn(
          conn->get_executor(),
          [conn, client, req = std::move(req), subprotocol]() mutable {
            return conn->Run(client, std::move(req), subprotocol);
          },
          net::detached);
    });
    return {};
  };
}

::Status GlobalWebSocket(http::Context& c) {
  static const http::Handler handler = GlobalWebSocketWith({});
  return handler(c);
}

bool SendToGlobalClient(const std::string& id, std::string text) {
  auto client = Find(id);
  return client && client->Conn->Send(std::move(text));
}

std::vector<std::string> GlobalWebSocketClientIDs() {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  out.reserve(r.clients.size());
  for (const auto& [id, c] : r.clients)
    if (!c.expired()) out.push_back(id);
  return out;
}

}  // namespace controllers
