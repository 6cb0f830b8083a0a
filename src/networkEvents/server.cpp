/*
 * Runs the device connections as coroutines on one event loop thread and lets request threads send
 * commands through them. Received bytes go from serve to eventsData, which does the handshake
 * first and afterwards hands complete packets to the decoder pool. A command goes the other way:
 * SendXlogCmdDate leaves its packet in the connection's context, wake posts to the loop, enqueue
 * and writeLoop send it, and the request thread blocks until the output or the deadline comes.
 * Loop-owned state has no lock, so other threads reach it by posting to the loop. Call Observe,
 * Listen and Start in that order, and Close before Stop.
 */
#include "networkEvents/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/listen.hpp"
#include "logger/logger.hpp"
#include "networkEvents/conn_map.hpp"
#include "networkEvents/connect_context.hpp"

namespace networkEvents {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Makes awaited operations return their error code as a value instead of throwing, which the loops
// below rely on to tell retry from end.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kReadChunk = size_t{64} * 1024;

// One device connection. Everything but the context is touched on the event loop only.
struct Conn {
  // The timer takes its executor from the socket member, not from the moved-from parameter, so
  // socket must stay declared before writeDeadline.
  Conn(tcp::socket s, const xlog::Settings& settings)
      : socket(std::move(s)), ctx(settings), writeDeadline(socket.get_executor()) {}
  tcp::socket socket;
  ConnectContext ctx;
  uint64_t number = 0;  // set at the handshake
  std::deque<std::string> out;
  // True while a writeLoop runs for this connection; enqueue starts one only when it is false.
  bool writing = false;
  net::steady_timer writeDeadline;
};

using KeepIdle = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using KeepCount = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;

// With the default options a silent peer is given up after about 60 + 6 * 10 = 120 seconds. Errors
// are ignored: a connection without these options still works.
void EnableKeepalive(tcp::socket& s, const ServerOptions& o) {
  boost::system::error_code ec;
  s.set_option(net::socket_base::keep_alive(true), ec);
  s.set_option(KeepIdle(static_cast<int>(o.keepaliveIdle.count())), ec);
  s.set_option(KeepInterval(static_cast<int>(o.keepaliveInterval.count())), ec);
  s.set_option(KeepCount(o.keepaliveProbes), ec);
}

}  // namespace

// Member order matters. The acceptor needs ioc, the pool size is read from options after the move,
// and loop is declared last so that it is destroyed, and thereby joined, before the members its
// thread uses. The pool gets at least one thread, as decoding on an empty pool would never finish.
struct Server::Impl {
  Impl(xlog::Settings s, ServerOptions o)
      : settings(std::move(s)),
        options(std::move(o)),
        acceptor(ioc),
        decoders(std::max(1u, options.decodeThreads)) {}

  net::awaitable<void> acceptLoop();
  net::awaitable<void> serve(std::shared_ptr<Conn> c);
  net::awaitable<void> eventsData(const std::shared_ptr<Conn>& c, std::string_view data);
  void handshake(const std::shared_ptr<Conn>& c, std::string_view data);
  void eventsClosed(const std::shared_ptr<Conn>& c);
  void wake(const std::shared_ptr<Conn>& c);
  void enqueue(const std::shared_ptr<Conn>& c, std::string packet);
  net::awaitable<void> writeLoop(std::shared_ptr<Conn> c);

  xlog::Settings settings;
  ServerOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::thread_pool decoders;
  ConnMap<Conn> connMap;
  // The loop is one thread, so one read buffer serves every connection.
  std::array<char, kReadChunk> readBuf{};
  std::shared_ptr<ConnectionObserver> observer;
  std::atomic<uint64_t> connNumbers{0};
  std::jthread loop;
};

Server::Server(xlog::Settings settings, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(options))) {}

Server::~Server() {
  Stop();
}

Status Server::Listen() {
  auto& acc = impl_->acceptor;
  const auto& o = impl_->options;
  std::string where = "listen tcp " + o.host + ":" + o.port + ": ";
  boost::system::error_code ec;
  auto addr = net::ip::make_address(o.host, ec);
  if (ec) return Fail(where + ec.message());
  // stoul throws on text without a number and on overflow. The range test then comes before the
  // narrowing cast, which would turn 70000 into 4464.
  unsigned long port = 0;
  try {
    port = std::stoul(o.port);
  } catch (const std::exception&) {
    return Fail(where + "invalid port");
  }
  if (port > 65535) return Fail(where + "invalid port");
  if (auto s = http::ListenOn(acc, tcp::endpoint(addr, static_cast<uint16_t>(port)), where); !s) return s;
  // The coroutine is queued here and runs once Start runs the loop. It also gives the loop work:
  // run() returns at once on a context that has none.
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), net::detached);
  return {};
}

// Reads the port actually bound, so with port "0" it tells which one the system picked; 0 when the
// acceptor has no local endpoint, as before Listen.
uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Observe(std::shared_ptr<ConnectionObserver> observer) {
  impl_->observer = std::move(observer);
}

void Server::Start() {
  impl_->loop = std::jthread([impl = impl_.get()] { impl->ioc.run(); });
}

void Server::Close() {
  // Without a running loop the posted work would not run, so there is nothing to wait for.
  if (!impl_ || !impl_->loop.joinable()) return;
  // On the loop, which owns the sockets; waited for briefly, as a loop that is stuck must not hold the
  // process's stop.
  auto done = std::make_shared<std::promise<void>>();
  // The promise is shared with the posted handler, so it outlives this call if the wait gives up
  // after one second and the handler runs later.
  auto finished = done->get_future();
  net::post(impl_->ioc, [impl = impl_.get(), done] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (const auto& c : impl->connMap.Values()) c->socket.close(ec);
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(1));
}

// Ends the loop without draining its handlers. The loop is joined before the pool so that no
// connection hands over new decoding work while the pool finishes what it has. The destructor
// calls this again after an explicit Stop, which finds the thread no longer joinable.
void Server::Stop() {
  if (!impl_) return;
  impl_->ioc.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
  impl_->decoders.join();
  impl_->connMap.Clear();
}

std::vector<XlogSiteInfo> Server::GetConnectList() const {
  uint64_t total = 0;
  // Skip 0 with the largest count selects the whole list; the total is not needed here.
  return GetConnectRange(0, UINT64_MAX, total);
}

size_t Server::ConnectedCount() const {
  return impl_->connMap.Size();
}

std::vector<XlogSiteInfo> Server::GetConnectRange(uint64_t skip, uint64_t count, uint64_t& total) const {
  std::vector<XlogSiteInfo> out;
  total = impl_->connMap.VisitRange(skip, count, [&out](const Conn& c) {
    out.push_back({c.ctx.SN(), c.ctx.ConnUUID()});
  });
  return out;
}

bool Server::Holds(const std::string& uuid) const {
  return impl_->connMap.Load(uuid) != nullptr;
}

// Runs on the caller's thread and blocks it for up to sendTimeout. The shared_ptr from the map
// keeps the connection object alive during the wait even if the device disconnects and is
// unregistered.
Result<std::string> Server::SendXlogCmdDate(const std::string& uuid, std::string_view cmd) {
  auto conn = impl_->connMap.Load(uuid);
  if (!conn) return Fail("send xlog cmd filed : Connect missing, UUID: " + uuid);
  auto deadline = std::chrono::steady_clock::now() + impl_->options.sendTimeout;
  // The payload is the last kCmdUuidTail characters of the uuid followed by the command. A shorter
  // uuid goes in whole; the size test keeps the subtraction from wrapping below zero.
  std::string payload =
      uuid.size() > xlog::kCmdUuidTail ? uuid.substr(uuid.size() - xlog::kCmdUuidTail) : uuid;
  payload += cmd;
  auto packet = conn->ctx.XlogPackageParser().CreateXlogCmdPackage(payload);
  if (!packet) return std::unexpected(packet.error());
  // A null result means the context took no command, and the call fails at once instead of
  // queueing. From here on, EndCommand must follow on both the success and the timeout path.
  auto done = conn->ctx.BeginCommand(std::move(*packet));
  if (!done) return Fail("send xlog cmd filed : Data sending, UUID: " + uuid);
  impl_->wake(conn);
  auto text = done->WaitUntil(deadline);
  conn->ctx.EndCommand(done);
  if (text) return std::move(*text);
  return Fail("send xlog cmd timeout, UUID: " + uuid + ", err: context deadline exceeded");
}

net::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // Closing the acceptor cancels the pending accept with this code, which is how Close ends the
    // loop.
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      net::steady_timer t(ioc, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Readiness can be reported with nothing left to read; a blocking read would then stall every
    // connection on the loop, while this one returns would_block.
    socket.non_blocking(true, ec);
    EnableKeepalive(socket, options);
    // EventsOpened: a fresh context (initial IV, no handshake yet); nothing is sent.
    auto c = std::make_shared<Conn>(std::move(socket), settings);
    net::co_spawn(ioc, serve(std::move(c)), net::detached);
  }
}

// Waits for readiness before touching readBuf, so an idle connection occupies no buffer. End of
// stream, a read error or a close from elsewhere on the loop leaves the for loop and reaches
// eventsClosed, the one place where a connection is unregistered.
net::awaitable<void> Server::Impl::serve(std::shared_ptr<Conn> c) {
  for (;;) {
    auto [wec] = co_await c->socket.async_wait(tcp::socket::wait_read, kTuple);
    if (wec) break;
    boost::system::error_code ec;
    size_t n = c->socket.read_some(net::buffer(readBuf), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) break;
    co_await eventsData(c, std::string_view(readBuf.data(), n));
  }
  eventsClosed(c);
}

// The bytes in data lie in the shared read buffer, so they must be given to the parser before the
// first suspension; another connection may overwrite them after that.
net::awaitable<void> Server::Impl::eventsData(const std::shared_ptr<Conn>& c, std::string_view data) {
  auto& parser = c->ctx.XlogPackageParser();
  logger::Stderr().Println("接收数据 UUID: " + c->ctx.ConnUUID());
  if (!parser.Handshake()) {
    handshake(c, data);
    co_return;
  }
  auto packets = parser.PreparserXlogPackage(data);
  if (packets.empty()) co_return;
  // Decryption runs off the loop; this connection reads nothing more until its packets are decoded.
  co_await net::co_spawn(
      decoders,
      [&]() -> net::awaitable<void> {
        // The captures by reference hold because this coroutine stays suspended, with its locals
        // intact, until the pool has finished the packets.
        for (const auto& p : packets) parser.ParseXlogPackage(p);
        co_return;
      },
      net::use_awaitable);
}

// A failure is logged and leaves the connection open and unregistered, so its next receipt is
// tried as a handshake again. The response is built before any state changes, so failing to build
// it does not leave the connection half registered.
void Server::Impl::handshake(const std::shared_ptr<Conn>& c, std::string_view data) {
  auto& parser = c->ctx.XlogPackageParser();
  auto hs = parser.ParseXlogHandshakePackage(data);
  if (!hs) {
    logger::Log().Error("握手失败", {logger::Err(hs.error())});
    return;
  }
  auto response = parser.CreateXlogHandshakePackage();
  if (!response) {
    logger::Log().Error("握手失败", {logger::Err(response.error())});
    return;
  }
  parser.SetHandshake();
  c->ctx.SetUUID(hs->DevUuid);
  // Numbers start at 1, so 0 marks a connection that has not shaken hands.
  c->number = ++connNumbers;
  if (observer) {
    // Packets are decoded only after this handshake, so the hook is in place before any SN arrives.
    c->ctx.OnSNChange([obs = observer, uuid = hs->DevUuid, number = c->number](const std::string& sn) {
      obs->Named({uuid, sn, number});
    });
  }
  connMap.Store(hs->DevUuid, c);
  if (observer) observer->Registered({hs->DevUuid, c->ctx.SN(), c->number});
  logger::Log().Info("握手校验", {logger::String("uuid", hs->DevUuid)});
  enqueue(c, std::move(*response));
}

void Server::Impl::eventsClosed(const std::shared_ptr<Conn>& c) {
  // The uuid is empty until the handshake, so a connection that ended earlier reports no Closed
  // without a Registered. RemoveIf also gets this connection's pointer: when it removes nothing,
  // Closed is not sent.
  std::string uuid = c->ctx.ConnUUID();
  if (!uuid.empty() && connMap.RemoveIf(uuid, c.get()) && observer)
    observer->Closed({uuid, c->ctx.SN(), c->number});
  boost::system::error_code ec;
  c->socket.close(ec);
  logger::Stderr().Println("断开连接端口 UUID: " + uuid);
}

// Called from request threads, while the send queue and socket belong to the loop; hence the post.
// The handler's copy of c keeps the connection alive until it runs.
void Server::Impl::wake(const std::shared_ptr<Conn>& c) {
  net::post(ioc, [this, c] {
    logger::Stderr().Println("接收数据 UUID: " + c->ctx.ConnUUID());
    if (auto packet = c->ctx.TakeSendBuffer()) enqueue(c, *packet);
  });
}

void Server::Impl::enqueue(const std::shared_ptr<Conn>& c, std::string packet) {
  if (!c->socket.is_open()) return;
  // The packet being written has already left the queue. With the default 64, one in flight and 64
  // waiting are accepted, and the next packet closes the connection.
  if (c->out.size() >= options.maxQueuedPackets) {
    // The device has stopped reading; its reader sees the close and unregisters it.
    logger::Log().Warn("xlog send queue full, closing the connection",
                       {logger::String("uuid", c->ctx.ConnUUID())});
    c->out.clear();
    boost::system::error_code ignored;
    c->socket.close(ignored);
    return;
  }
  c->out.push_back(std::move(packet));
  // One writer per connection: async_write may send in several parts, and two at once could mix
  // the bytes of their packets.
  if (c->writing) return;
  c->writing = true;
  net::co_spawn(ioc, writeLoop(c), net::detached);
}

net::awaitable<void> Server::Impl::writeLoop(std::shared_ptr<Conn> c) {
  while (!c->out.empty()) {
    // Moved into the coroutine's frame, where the buffer stays valid for the whole write even if
    // enqueue clears the queue meanwhile.
    std::string packet = std::move(c->out.front());
    c->out.pop_front();
    c->writeDeadline.expires_after(options.writeTimeout);
    c->writeDeadline.async_wait([c, uuid = c->ctx.ConnUUID()](boost::system::error_code ec) {
      // A handler already queued when the timer is set again still arrives without an error. The
      // expiry then lies in the future, which shows that it belongs to an earlier packet.
      if (ec || c->writeDeadline.expiry() > std::chrono::steady_clock::now()) return;
      logger::Log().Warn("xlog write timed out, closing the connection", {logger::String("uuid", uuid)});
      boost::system::error_code ignored;
      c->socket.close(ignored);
    });
    auto [ec, n] = co_await net::async_write(c->socket, net::buffer(packet), kTuple);
    c->writeDeadline.cancel();
    if (ec) {
      // The reader sees the closed socket and unregisters the connection.
      c->out.clear();
      boost::system::error_code ignored;
      c->socket.close(ignored);
    }
  }
  // Nothing suspends between the empty test and this line, so enqueue cannot add a packet that no
  // writer would pick up.
  c->writing = false;
}

}  // namespace networkEvents
