/*
 * Runs an upgraded HTTP connection as a WebSocket through four coroutines on the stream's
 * executor: Run, which does the reading, and three detached tasks for the deadline, the pings and
 * the writes. Send takes text from any thread and posts it to the executor, where push adds it to
 * the outbox and wakes the writer. When a read fails, Run sets done_ and cancels the timers, and
 * the tasks end on seeing the flag. The tasks stop a connection by closing its socket, which makes
 * the pending read fail and so leads to that same ending.
 */
#include "http/websocket.hpp"

#include <atomic>
#include <deque>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "logger/logger.hpp"

namespace http {

namespace {

namespace net = boost::asio;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

// Operations hand back their error code as the first element of a tuple, so a failed or cancelled
// one is a value to test and not an exception that would end the coroutine.
constexpr auto kWsTuple = net::as_tuple(net::use_awaitable);

}  // namespace

// One connection's reader, writer, ping task and read deadline, all on the connection's strand (the HTTP
// server gives every accepted socket a strand of its own). Beast allows one write at a time, so every
// frame the server sends (pings and messages) goes through the one writer's queue.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(WsStream ws, std::string id, WebSocketOptions opt, WebSocketHooks hooks)
      : ws_(std::move(ws)),
        id_(std::move(id)),
        opt_(opt),
        hooks_(std::move(hooks)),
        deadline_(ws_.get_executor()),
        pingTimer_(ws_.get_executor()),
        wakeWriter_(ws_.get_executor()) {}

  net::any_io_executor get_executor() { return ws_.get_executor(); }

  // Any thread.
  bool Send(std::string text) {
    // The slot is claimed before the test, so two threads cannot both take the last one. With
    // maxQueued at 64 and 64 messages waiting, fetch_add returns 64, the slot is given back and
    // the text refused.
    if (queued_.fetch_add(1) >= opt_.maxQueued) {
      queued_.fetch_sub(1);
      return false;
    }
    // The outbox has no lock, so it is touched on the executor only. The shared pointer keeps the
    // connection alive until the posted push has run.
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->push(Frame{false, std::move(text)});
    });
    // True means accepted, not sent: push still drops the text if the reader has ended by the time
    // it runs.
    return true;
  }

  net::awaitable<void> Run(Request req, std::string subprotocol) {
    // Gives the handshake 30 seconds and turns off Beast's own idle timeout and keep-alive pings,
    // as deadline_ and pingLoop do that work here.
    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    if (!subprotocol.empty()) {
      // A browser fails the connection unless the server names one of the subprotocols it offered.
      ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
        res.set(beast::http::field::sec_websocket_protocol, subprotocol);
      }));
    }
    // The decorator has to be set by now, because it edits the response this call sends. After a
    // failed handshake neither the opened nor the closed hook is called.
    auto [aec] = co_await ws_.async_accept(req, kWsTuple);
    if (aec) {
      logger::Log().Error("GlobalWebSocket upgrade err", {logger::String("err", aec.message())});
      co_return;
    }
    if (hooks_.opened) hooks_.opened(shared_from_this());
    logger::Stdout().Print("Client connected: " + id_ + "\n");
    deadline_.expires_after(opt_.readDeadline);
    // Beast calls this from inside a read, so pongs are seen while readLoop is reading. Setting a
    // new expiry cancels the pending wait, and watchDeadline then waits for the later time.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      logger::Stdout().Print("📡 收到 pong 响应\n");
      deadline_.expires_after(opt_.readDeadline);
    });
    auto ex = ws_.get_executor();
    // This timer serves as a signal: it is set never to expire, and cancelling it wakes the
    // writer. It must be set before writeLoop starts, since a fresh timer counts as already
    // expired.
    wakeWriter_.expires_at(std::chrono::steady_clock::time_point::max());
    net::co_spawn(ex, watchDeadline(shared_from_this()), net::detached);
    net::co_spawn(ex, pingLoop(shared_from_this()), net::detached);
    net::co_spawn(ex, writeLoop(shared_from_this()), net::detached);
    co_await readLoop();
    // Tells the tasks woken by the cancels below that this is the end and not an ordinary wake-up.
    done_ = true;
    deadline_.cancel();
    pingTimer_.cancel();
    wakeWriter_.cancel();
    if (hooks_.closed) hooks_.closed();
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
    // Has no effect while the writer is busy with a frame, but the writer looks at the outbox
    // again before it waits, so the new frame is not missed.
    wakeWriter_.cancel();
  }

  net::awaitable<void> readLoop() {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, kWsTuple);
      if (ec) {
        // After watchDeadline has closed the socket the error code tells only of the closing, so
        // the flag supplies the real cause for the log.
        std::string why = timedOut_ ? std::string("i/o timeout") : ec.message();
        logger::Log().Error("GlobalWebSocket read err", {logger::String("err", why)});
        co_return;
      }
      std::string msg = beast::buffers_to_string(buf.data());
      logger::Stdout().Print(fmt::format("[{}] recv: {}\n", id_, msg));
      // The view points into msg and is valid only during the call. A slow hook also holds up
      // pings and writes, as they share the executor.
      if (hooks_.received) hooks_.received(ws_.got_text() ? kTextMessage : kBinaryMessage, msg);
    }
  }

  // The only task that writes to the connection.
  net::awaitable<void> writeLoop(std::shared_ptr<WebSocketConnection> /*self*/) {
    while (!done_) {
      if (outbox_.empty()) {
        co_await wakeWriter_.async_wait(kWsTuple);  // cancelled by push and by the reader's end
        wakeWriter_.expires_at(std::chrono::steady_clock::time_point::max());
        continue;
      }
      Frame f = std::move(outbox_.front());
      outbox_.pop_front();
      if (f.ping) {
        auto [ec] = co_await ws_.async_ping(websocket::ping_data("ping"), kWsTuple);
        if (ec) {
          logger::Stdout().Print("❌ 发送 ping 失败，关闭连接: " + ec.message() + "\n");
          close();
          co_return;
        }
        logger::Stdout().Print("🟢 发送 ping\n");
      } else {
        // The slot is freed as the write begins, so the message being written no longer counts
        // against maxQueued.
        queued_.fetch_sub(1);
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(f.text), kWsTuple);
        if (ec) {
          close();
          co_return;
        }
      }
    }
  }

  // Closes the connection when the deadline passes without a pong moving it on.
  // Each background task holds the connection so that it outlives the reader's end.
  net::awaitable<void> watchDeadline(std::shared_ptr<WebSocketConnection> /*self*/) {
    for (;;) {
      // The wait ends on expiry, on a pong's new deadline and on the reader's end alike. Its
      // result is ignored, and the two tests below tell the cases apart.
      co_await deadline_.async_wait(kWsTuple);
      if (done_) co_return;
      if (deadline_.expiry() <= std::chrono::steady_clock::now()) {
        timedOut_ = true;
        close();
        co_return;
      }
    }
  }

  net::awaitable<void> pingLoop(std::shared_ptr<WebSocketConnection> /*self*/) {
    for (;;) {
      // The first ping goes out one whole interval after the open. With the defaults it leaves at
      // 30 s, and its pong moves the deadline from 60 s to about 90 s.
      pingTimer_.expires_after(opt_.pingInterval);
      auto [tec] = co_await pingTimer_.async_wait(kWsTuple);
      if (tec || done_) co_return;
      push(Frame{true, {}});
    }
  }

  // Closes the TCP socket directly, without a WebSocket close frame. It may run more than once for
  // a connection, and the error is dropped.
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  WsStream ws_;
  std::string id_;
  WebSocketOptions opt_;
  WebSocketHooks hooks_;
  net::steady_timer deadline_;
  net::steady_timer pingTimer_;
  net::steady_timer wakeWriter_;
  std::deque<Frame> outbox_;
  std::atomic<size_t> queued_ = 0;  // messages accepted by Send and not yet written or dropped
  bool done_ = false;
  bool timedOut_ = false;
};

void StartWebSocket(beast::tcp_stream stream, Request req, std::string id, WebSocketOptions options,
                    WebSocketHooks hooks, std::string subprotocol) {
  auto conn = std::make_shared<WebSocketConnection>(WsStream(std::move(stream)), std::move(id), options,
                                                    std::move(hooks));
  // The lambda holds the connection while Run is in progress; the detached tasks hold it through
  // pointers of their own.
  net::co_spawn(
      conn->get_executor(),
      [conn, req = std::move(req), subprotocol = std::move(subprotocol)]() mutable {
        return conn->Run(std::move(req), std::move(subprotocol));
      },
      net::detached);
}

bool SendWebSocket(WebSocketConnection& conn, std::string text) {
  return conn.Send(std::move(text));
}

}  // namespace http
