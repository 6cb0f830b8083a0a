#include "http/server.hpp"

#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "logger/logger.hpp"

namespace http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kStreamChunk = 64 * 1024;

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

// Writes a streamed body: the reader runs on the handler pool, the socket writes on the I/O thread.
// Returns false when the connection can no longer be used.
net::awaitable<bool> WriteStreamed(beast::tcp_stream& stream, Context& ctx, net::thread_pool& pool,
                                   const ServerOptions& opt, bool headOnly) {
  auto& src = ctx.Response();
  bhttp::response<bhttp::empty_body> hdr{static_cast<bhttp::status>(ctx.ResponseStatus()), src.version()};
  for (const auto& f : src.base()) hdr.insert(f.name_string(), f.value());
  hdr.keep_alive(src.keep_alive());
  const bool chunked = !ctx.StreamLength().has_value();
  if (chunked) {
    hdr.chunked(true);
  } else {
    hdr.content_length(*ctx.StreamLength());
  }
  bhttp::response_serializer<bhttp::empty_body> sr{hdr};
  stream.expires_after(opt.writeTimeout);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, kTuple);
  if (hec || headOnly) co_return !hec;

  std::vector<char> buf(kStreamChunk);
  BodyReader& reader = ctx.StreamReader();
  uint64_t sent = 0;
  for (;;) {
    Result<size_t> got = size_t{0};
    co_await net::co_spawn(
        pool,
        [&]() -> net::awaitable<void> {
          try {
            got = reader(buf.data(), buf.size());
          } catch (const std::exception& e) {
            got = std::unexpected(Error(e.what()));
          }
          co_return;
        },
        net::use_awaitable);
    if (!got) {
      logger::Log().Warn("stream body failed", {logger::Err(got.error()), logger::String("path", ctx.Path())});
      co_return false;  // the answer cannot be completed: the client sees the connection close
    }
    stream.expires_after(opt.writeTimeout);
    if (*got == 0) {
      if (chunked) {
        auto [ec, n] = co_await net::async_write(stream, bhttp::make_chunk_last(), kTuple);
        if (ec) co_return false;
      }
      co_return !ctx.StreamLength() || sent == *ctx.StreamLength();
    }
    sent += *got;
    if (chunked) {
      auto [ec, n] = co_await net::async_write(stream, bhttp::make_chunk(net::buffer(buf.data(), *got)), kTuple);
      if (ec) co_return false;
    } else {
      auto [ec, n] = co_await net::async_write(stream, net::buffer(buf.data(), *got), kTuple);
      if (ec) co_return false;
    }
  }
}

net::awaitable<void> Session(beast::tcp_stream stream, std::shared_ptr<const App> app, ServerOptions opt,
                             net::thread_pool& pool) {
  beast::flat_buffer buffer;
  std::string remote;
  {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(opt.bodyLimit);
    parser.header_limit(opt.headerLimit);
    stream.expires_after(opt.readTimeout);
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (rec) {
      unsigned status = 0;
      if (rec == bhttp::error::body_limit) {
        status = 413;
      } else if (rec == bhttp::error::header_limit) {
        status = 431;
      } else if (rec.category() == beast::error_code(bhttp::error::end_of_stream).category() && rec != bhttp::error::end_of_stream &&
                 rec != bhttp::error::partial_message) {
        status = 400;
      }
      if (status != 0) {
        auto res = PlainAnswer(status, bhttp::obsolete_reason(static_cast<bhttp::status>(status)), 11);
        stream.expires_after(opt.writeTimeout);
        co_await bhttp::async_write(stream, res, kTuple);
      }
      break;
    }

    Request req = parser.release();
    Context ctx(req, remote);
    if (app->Blocking(req.method(), ctx.Segments())) {
      co_await net::co_spawn(
          pool,
          [&]() -> net::awaitable<void> {
            RunChain(*app, ctx);
            co_return;
          },
          net::use_awaitable);
    } else {
      RunChain(*app, ctx);
    }

    if (ctx.UpgradeTarget()) {
      stream.expires_never();
      auto target = std::move(ctx.UpgradeTarget());
      target(std::move(stream), std::move(req));
      co_return;
    }

    auto& res = ctx.Response();
    res.result(static_cast<bhttp::status>(ctx.ResponseStatus()));
    res.keep_alive(req.keep_alive());
    const bool head = req.method() == bhttp::verb::head;
    bool reusable = true;
    if (ctx.StreamReader()) {
      reusable = co_await WriteStreamed(stream, ctx, pool, opt, head);
    } else {
      res.prepare_payload();
      stream.expires_after(opt.writeTimeout);
      if (head) {
        bhttp::response_serializer<bhttp::string_body> sr{res};
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
        reusable = !ec;
      } else {
        auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
        reusable = !ec;
      }
    }
    if (!reusable || !res.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::shared_ptr<const App> app, ServerOptions opt,
                                net::thread_pool& pool) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()), kTuple);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      net::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto sex = socket.get_executor();
    net::co_spawn(sex, Session(beast::tcp_stream(std::move(socket)), app, opt, pool), net::detached);
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(net::io_context& ioc) : acceptor(ioc) {}
  tcp::acceptor acceptor;
};

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : app_(std::move(app)),
      options_(options),
      handlers_(options.handlerThreads == 0 ? 1 : options.handlerThreads),
      impl_(std::make_unique<Impl>(ioc_)) {}

Server::~Server() {
  Stop();
  handlers_.join();
}

Status Server::Listen(const std::string& host, const std::string& port) {
  beast::error_code ec;
  tcp::resolver resolver(ioc_);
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
  auto& acc = impl_->acceptor;
  auto where = "listen tcp " + ep.address().to_string() + ":" + port + ": ";
  acc.open(ep.protocol(), ec);
  if (ec) return Fail(where + ec.message());
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail(where + "bind: " + ec.message());
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(where + ec.message());
  port_ = acc.local_endpoint().port();
  net::co_spawn(ioc_, AcceptLoop(acc, app_, options_, handlers_), net::detached);
  return {};
}

void Server::Run() {
  unsigned n = options_.ioThreads != 0 ? options_.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { ioc_.run(); });
  ioc_.run();
}

void Server::Stop() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
  ioc_.stop();
}

}  // namespace http
