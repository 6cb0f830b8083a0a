#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/handler_pool.hpp"
#include "http/listen.hpp"
#include "logger/logger.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kStreamChunk = size_t{64} * 1024;
// The first read of a request: its head usually fits.
constexpr size_t kFirstRead = size_t{8} * 1024;
// How long, and how much, the rest of a refused request is read and dropped after its error answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr uint64_t kLingerBytes = uint64_t{16} * 1024 * 1024;

// One connection's socket and the instant by which its current read or write must finish. The deadline is
// a plain value checked by its thread's sweep, so arming it costs no timer operation per request.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  void Arm(Clock::duration d) { deadline = Clock::now() + d; }
  void Disarm() { deadline = Clock::time_point::max(); }

  tcp::socket socket;
  Clock::time_point deadline = Clock::time_point::max();
  bool idle = false;  // no byte of a request received yet: a graceful stop may close it at once
};

// What one I/O thread owns: its io_context, the connections it serves, the Date header of the current
// second. Touched only from that thread, so none of it needs a lock.
class Worker {
 public:
  // The live list is declared before the context: destroying the context destroys suspended sessions,
  // whose registrations still refer to the list.
  std::list<Conn*> live;
  net::io_context ioc{1};
  bool draining = false;  // a graceful stop began: answer what is in hand, take no further requests

  const std::string& Date() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (now != dateSecond_) {
      dateSecond_ = now;
      date_ = timeutil::FormatHttpDate(now);
    }
    return date_;
  }

  // A graceful stop: connections between requests close now, the others after their current answer.
  void Drain() {
    draining = true;
    for (Conn* c : live) {
      if (!c->idle) continue;
      beast::error_code ec;
      c->socket.close(ec);
    }
  }

  // Closes every connection whose deadline has passed; its pending operation ends with an error.
  void Sweep() {
    auto now = Clock::now();
    for (Conn* c : live) {
      if (c->deadline > now) continue;
      c->Disarm();
      beast::error_code ec;
      c->socket.close(ec);
    }
  }

 private:
  timeutil::sys_seconds dateSecond_{};
  std::string date_;
};

// Keeps a connection on its worker's live list for as long as its session runs.
class Registration {
 public:
  Registration(Worker& w, Conn& c, std::atomic<size_t>& count)
      : worker_(w), count_(count), it_(w.live.insert(w.live.end(), &c)) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Registration() {
    worker_.live.erase(it_);
    count_.fetch_sub(1, std::memory_order_release);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Worker& worker_;
  std::atomic<size_t>& count_;
  std::list<Conn*>::iterator it_;
};

struct Shared {
  std::shared_ptr<const App> app;
  ServerOptions opt;
  HandlerPool& pool;
  Clock::duration sweepEvery;
  std::atomic<size_t>& liveConnections;  // across all workers: a graceful stop waits for it to reach 0
};

// Runs `f` on the handler pool and resumes the calling coroutine on its own executor afterwards: one
// post each way, no extra coroutine.
template <class F>
net::awaitable<void> OnPool(HandlerPool& pool, F& f) {
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&pool, &f](auto handler) {
        auto work = net::make_work_guard(net::get_associated_executor(handler));
        pool.Post([&f, handler = std::move(handler), work = std::move(work)]() mutable {
          f();
          auto ex = work.get_executor();
          net::post(ex, std::move(handler));
        });
      },
      net::use_awaitable);
}

// Runs the middleware and handler chain; a handler's error becomes the frame's plain-text answer.
void RunChain(const App& app, Context& ctx) {
  ::Status s;
  try {
    s = app.Handle(ctx);
  } catch (const std::exception& e) {
    s = std::unexpected(Error(e.what()));
  } catch (...) {
    s = std::unexpected(Error("unknown error"));
  }
  if (s) return;
  auto& res = ctx.Response();
  res.clear();
  ctx.StreamReader() = nullptr;
  ctx.UpgradeTarget() = nullptr;
  ctx.Status(ErrorStatus(s.error()));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = s.error().message;
}

bhttp::response<bhttp::string_body> PlainAnswer(unsigned status, std::string_view body, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// The status of the frame's own answer to a request it could not read, or 0 for none (the client went
// away or stalled).
unsigned ReadErrorStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return 400;
  return 0;
}

// After an error answer the rest of the request is still unread, and closing a socket with unread data
// makes the kernel reset the connection: the client's upload fails and, off loopback, the reset can
// destroy the answer before the client reads it. So the sending side is shut (the client sees the answer
// and its end) and whatever still arrives is read and dropped, for a short while and up to a bound.
net::awaitable<void> Linger(Conn& conn) {
  beast::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn.Arm(kLingerTime);
  std::array<char, size_t{16} * 1024> sink{};
  uint64_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [rec, n] = co_await conn.socket.async_read_some(net::buffer(sink), kTuple);
    if (rec) break;
    dropped += n;
  }
  conn.Disarm();
}

// Writes a streamed body: the reader runs on the handler pool, the socket writes on the I/O thread.
// Returns false when the connection can no longer be used.
net::awaitable<bool> WriteStreamed(Conn& conn, Context& ctx, const Shared& sh, bool headOnly) {
  auto& src = ctx.Response();
  bhttp::response<bhttp::empty_body> hdr{static_cast<bhttp::status>(ctx.ResponseStatus()), src.version()};
  for (const auto& f : src.base()) hdr.insert(f.name_string(), f.value());
  hdr.keep_alive(src.keep_alive());
  const std::optional<uint64_t> length = ctx.StreamLength();
  const bool chunked = !length;
  if (length) {
    hdr.content_length(*length);
  } else {
    hdr.chunked(true);
  }
  bhttp::response_serializer<bhttp::empty_body> sr{hdr};
  conn.Arm(sh.opt.writeTimeout);
  auto [hec, hn] = co_await bhttp::async_write_header(conn.socket, sr, kTuple);
  conn.Disarm();
  if (hec || headOnly) co_return !hec;

  std::vector<char> buf(kStreamChunk);
  BodyReader& reader = ctx.StreamReader();
  uint64_t sent = 0;
  for (;;) {
    Result<size_t> got = size_t{0};
    auto produce = [&] {
      try {
        got = reader(buf.data(), buf.size());
      } catch (const std::exception& e) {
        got = std::unexpected(Error(e.what()));
      }
    };
    co_await OnPool(sh.pool, produce);
    if (!got) {
      logger::Log().Warn("stream body failed",
                         {logger::Err(got.error()), logger::String("path", ctx.Path())});
      co_return false;  // the answer cannot be completed: the client sees the connection close
    }
    beast::error_code ec;
    conn.Arm(sh.opt.writeTimeout);
    if (*got == 0) {
      if (chunked)
        std::tie(ec, std::ignore) = co_await net::async_write(conn.socket, bhttp::make_chunk_last(), kTuple);
      conn.Disarm();
      co_return !ec && sent == length.value_or(sent);
    }
    sent += *got;
    if (chunked) {
      std::tie(ec, std::ignore) =
          co_await net::async_write(conn.socket, bhttp::make_chunk(net::buffer(buf.data(), *got)), kTuple);
    } else {
      std::tie(ec, std::ignore) =
          co_await net::async_write(conn.socket, net::buffer(buf.data(), *got), kTuple);
    }
    conn.Disarm();
    if (ec) co_return false;
  }
}

net::awaitable<void> Session(Worker& worker, tcp::socket socket, const Shared& sh) {
  Conn conn(std::move(socket));
  Registration reg(worker, conn, sh.liveConnections);
  const App& app = *sh.app;
  const ServerOptions& opt = sh.opt;
  beast::flat_buffer buffer;
  std::string remote;
  {
    beast::error_code ec;
    auto ep = conn.socket.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(opt.bodyLimit);
    parser.header_limit(opt.headerLimit);
    if (worker.draining) break;
    conn.Arm(opt.readTimeout);
    if (buffer.size() == 0) {
      // Idle until the first byte: from then on a graceful stop lets the request arrive and answers it.
      conn.idle = true;
      auto [fec, fn] = co_await conn.socket.async_read_some(buffer.prepare(kFirstRead), kTuple);
      conn.idle = false;
      if (fec) co_return;  // closed between requests, timed out or drained: nothing to answer
      buffer.commit(fn);
    }
    auto [rec, rn] = co_await bhttp::async_read(conn.socket, buffer, parser, kTuple);
    conn.Disarm();
    if (rec) {
      if (unsigned status = ReadErrorStatus(rec); status != 0) {
        auto res = PlainAnswer(status, bhttp::obsolete_reason(static_cast<bhttp::status>(status)), 11);
        res.set(bhttp::field::date, worker.Date());
        conn.Arm(opt.writeTimeout);
        auto [wec, wn] = co_await bhttp::async_write(conn.socket, res, kTuple);
        conn.Disarm();
        if (!wec) co_await Linger(conn);
      }
      co_return;
    }

    const auto started = Clock::now();
    Request req = parser.release();
    Context ctx(req, remote);
    if (app.Blocking(req.method(), ctx.Segments())) {
      auto chain = [&] { RunChain(app, ctx); };
      co_await OnPool(sh.pool, chain);
    } else {
      RunChain(app, ctx);
    }

    if (ctx.UpgradeTarget()) {
      // The new owner works on this thread's context, like the session it replaces.
      auto target = std::move(ctx.UpgradeTarget());
      app.Observe(ctx, 101, Clock::now() - started);
      target(beast::tcp_stream(std::move(conn.socket)), std::move(req));
      co_return;
    }

    auto& res = ctx.Response();
    res.result(static_cast<bhttp::status>(ctx.ResponseStatus()));
    res.keep_alive(req.keep_alive() && !worker.draining);
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, worker.Date());
    const bool head = req.method() == bhttp::verb::head;
    bool reusable = true;
    if (ctx.StreamReader()) {
      reusable = co_await WriteStreamed(conn, ctx, sh, head);
    } else {
      res.prepare_payload();
      conn.Arm(opt.writeTimeout);
      if (head) {
        bhttp::response_serializer<bhttp::string_body> sr{res};
        auto [ec, n] = co_await bhttp::async_write_header(conn.socket, sr, kTuple);
        reusable = !ec;
      } else {
        auto [ec, n] = co_await bhttp::async_write(conn.socket, res, kTuple);
        reusable = !ec;
      }
      conn.Disarm();
    }
    app.Observe(ctx, ctx.ResponseStatus(), Clock::now() - started);
    if (!reusable || !res.keep_alive()) break;
  }
  beast::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> SweepLoop(Worker& worker, Clock::duration every) {
  net::steady_timer t(worker.ioc);
  for (;;) {
    t.expires_after(every);
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec) co_return;
    worker.Sweep();
  }
}

}  // namespace

struct Server::Impl {
  Impl(unsigned threads, const ServerOptions& opt, HandlerPool& pool, Clock::duration sweepEvery,
       std::shared_ptr<const App> app)
      : shared{std::move(app), opt, pool, sweepEvery, liveConnections} {
    for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
  }
  // The acceptor first, then the first worker: an accept still pending there holds a socket that belongs
  // to another worker's context, which must outlive it.
  ~Impl() {
    acceptor.reset();
    for (auto& w : workers) w.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Accepts on the first worker and deals the connections out in turn; each is served to its end by the
  // worker it was dealt to.
  net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
    size_t next = 0;
    for (;;) {
      Worker& to = *workers[next];
      auto [ec, socket] = co_await acceptor.async_accept(to.ioc, kTuple);
      if (ec == net::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a moment instead of spinning.
        net::steady_timer t(workers.front()->ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      next = (next + 1) % workers.size();
      socket.set_option(tcp::no_delay(true), ec);
      net::co_spawn(to.ioc, Session(to, std::move(socket), shared), net::detached);
    }
  }

  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;  // on the first worker's context
  std::atomic<size_t> liveConnections{0};
  Shared shared;
  std::atomic<bool> stopped{false};
};

namespace {

unsigned IoThreads(const ServerOptions& o) {
  return o.ioThreads != 0 ? o.ioThreads : std::max(1u, std::thread::hardware_concurrency());
}

// Often enough that a deadline is kept to within an eighth of the shortest time-out, at most once a second.
Clock::duration SweepInterval(const ServerOptions& o) {
  Clock::duration shortest = std::min<Clock::duration>({o.readTimeout, o.writeTimeout, kLingerTime});
  return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

}  // namespace

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : app_(std::move(app)),
      options_(options),
      handlers_(std::make_unique<HandlerPool>(options.handlerThreads == 0 ? 1 : options.handlerThreads)),
      impl_(std::make_unique<Impl>(IoThreads(options), options_, *handlers_, SweepInterval(options_), app_)) {
}

Server::~Server() {
  Stop();
  // Every chain still running finishes, and hands its connection back, while the contexts exist.
  handlers_.reset();
}

net::io_context& Server::IoContext() {
  return impl_->workers.front()->ioc;
}

Status Server::Listen(const std::string& host, const std::string& port) {
  beast::error_code ec;
  net::io_context& ioc = IoContext();
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec) return Fail("listen tcp " + host + ":" + port + ": " + ec.message());
  tcp::endpoint ep;
  bool found = false;
  for (const auto& r : results) {
    if (!found || (r.endpoint().address().is_v4() && !ep.address().is_v4())) {
      ep = r.endpoint();
      found = true;
    }
  }
  if (!found) return Fail("listen tcp " + host + ":" + port + ": no address");
  auto& acc = impl_->acceptor.emplace(ioc);
  if (auto s = ListenOn(acc, ep, "listen tcp " + ep.address().to_string() + ":" + port + ": "); !s) return s;
  port_ = acc.local_endpoint().port();
  net::co_spawn(ioc, impl_->AcceptLoop(acc), net::detached);
  return {};
}

void Server::Run() {
  if (impl_->stopped) return;
  for (auto& w : impl_->workers)
    net::co_spawn(w->ioc, SweepLoop(*w, impl_->shared.sweepEvery), net::detached);
  std::vector<std::jthread> threads;
  for (size_t i = 1; i < impl_->workers.size(); ++i)
    threads.emplace_back([w = impl_->workers[i].get()] { w->ioc.run(); });
  impl_->workers.front()->ioc.run();
}

void Server::Stop() {
  impl_->stopped = true;
  for (auto& w : impl_->workers) w->ioc.stop();
}

bool Server::Shutdown(Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  net::post(impl_->workers.front()->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
  });
  for (auto& w : impl_->workers) net::post(w->ioc, [w = w.get()] { w->Drain(); });
  auto drained = [this] { return impl_->liveConnections.load(std::memory_order_acquire) == 0; };
  while (!drained() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool done = drained();
  Stop();
  return done;
}

size_t Server::Connections() const {
  return impl_->liveConnections.load(std::memory_order_relaxed);
}

}  // namespace http
