// Simulated devices and terminal calls against a running server:
//   xlog_bench_load --xlog-port P --http-port Q [--devices 10000] [--requests 20000] [--concurrency 4]
//                   [--heartbeat 10] [--server-pid PID]      (XLOG_AES_KEY and XLOG_AES_IV from the
//                   environment)
// Connects the devices (each handshakes, reports an SN, beats every --heartbeat seconds and answers every
// command at once), reads the server's resident memory, then times POST /api/xlog/terminal/:uuid to random
// devices and a loopback TCP echo of the same count as the floor of any round trip on this machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/xlog/crypto.hpp"
#include "utils/xlog/package.hpp"
#include "utils/xlog/settings.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Port 0 stands for "not given"; main refuses to run while either port is 0. A pid of 0 turns the
// memory readings off.
struct Args {
  int xlogPort = 0, httpPort = 0, devices = 10000, requests = 20000, concurrency = 4, heartbeat = 10, pid = 0;
};

// Reads the arguments as name and value pairs, so a last name without a value is dropped, and an
// unknown name is skipped along with its value.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    // atoi gives 0 for text that is not a number, which for a port ends in the usage message.
    int v = std::atoi(argv[i + 1]);
    if (k == "--xlog-port")
      a.xlogPort = v;
    else if (k == "--http-port")
      a.httpPort = v;
    else if (k == "--devices")
      a.devices = v;
    else if (k == "--requests")
      a.requests = v;
    else if (k == "--concurrency")
      a.concurrency = v;
    else if (k == "--heartbeat")
      a.heartbeat = v;
    else if (k == "--server-pid")
      a.pid = v;
  }
  return a;
}

// An unset variable becomes an empty string, because a std::string must not be built from a null
// pointer.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// VmRSS and VmHWM of a process in KiB.
std::pair<long, long> Memory(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Both stay 0 when the status file cannot be opened, for example because the process has ended.
  long rss = 0, hwm = 0;
  while (std::getline(f, line)) {
    // Both labels are six characters long; atol skips the blanks after them and stops before the
    // unit.
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

// Builds one wire packet: the header in clear, then the body encrypted under the device's own IV.
// CmdLen counts what follows the length field, that is kHeaderRest plus the encrypted size, which
// padding makes larger than the plain text. Device undoes the same sum when it reads a command.
std::string Packet(const xlog::Settings& s, const std::string& iv, uint8_t cmd, std::string_view plain) {
  std::string body = xlog::Aes256CbcEncrypt(s.key, plain, iv).value();
  xlog::XlogPackageHeader h;
  h.CmdLen = static_cast<uint32_t>(body.size()) + xlog::kHeaderRest;
  h.MainCmd = cmd;
  return xlog::WriteHeader(h) + body;
}

// Shared by all device coroutines, which run on the one io_context thread, while main polls the
// counters from its own thread; hence the atomics. The uuids must be complete before Launch
// starts, since devices keep references into the vector. The settings are only referenced and must
// outlive the fleet.
struct Fleet {
  const xlog::Settings& settings;
  tcp::endpoint server;
  int heartbeat;
  std::vector<std::string> uuids;
  std::atomic<int> ready = 0, failed = 0;
  std::atomic<long> answered = 0;
};

// Plays one device for the life of its connection: handshake, SN report, a detached heartbeat
// coroutine, then a loop that answers commands. The index selects the uuid and seeds the
// generator, so a device behaves the same in each run.
net::awaitable<void> Device(Fleet& fleet, int index) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  const std::string& uuid = fleet.uuids[index];
  std::mt19937 rng(static_cast<unsigned>(index));
  std::string iv(16, '\0');
  for (auto& c : iv) c = static_cast<char>(rng());
  try {
    co_await s.async_connect(fleet.server, net::use_awaitable);
    s.set_option(tcp::no_delay(true));
    // The handshake is encrypted under the shared IV from the settings and carries this device's
    // own IV in front of its uuid. Every later packet in both directions uses the device's IV.
    std::string hs = xlog::Aes256CbcEncrypt(fleet.settings.key, iv + uuid, fleet.settings.iv).value();
    std::string req;
    xlog::PutU32(req, xlog::kMagicWord);
    xlog::PutU32(req, static_cast<uint32_t>(hs.size()));
    req += hs;
    co_await net::async_write(s, net::buffer(req), net::use_awaitable);
    // async_read completes only when all 40 bytes are in, so the next read starts on a packet
    // boundary. The answer's content is not examined.
    std::string resp(40, '\0');
    co_await net::async_read(s, net::buffer(resp), net::use_awaitable);
    std::string info = "BENCH" + std::to_string(index);
    // The SN and MAC are fixed-width fields, so the short text is filled up with zero bytes:
    // device 12 sends "BENCH12" and then only zeros.
    info.resize(xlog::kSiteSnSize + xlog::kSiteMacSize, '\0');
    co_await net::async_write(s, net::buffer(Packet(fleet.settings, iv, xlog::kSiteBaseInfo, info)),
                              net::use_awaitable);
  } catch (const std::exception&) {
    // A failed device must be counted too, since Launch and main both wait for ready plus failed.
    ++fleet.failed;
    co_return;
  }
  ++fleet.ready;
  // Heartbeats, spread over the interval.
  net::co_spawn(
      ex,
      [&fleet, &s, iv,
       first = std::chrono::milliseconds(rng() % (fleet.heartbeat * 1000))]() -> net::awaitable<void> {
        // The first wait is a random part of the interval, and later waits are the whole of it.
        // With 10 seconds and 10000 devices the first beats fall between 0 and 9999 ms, about 1000
        // a second instead of one burst.
        net::steady_timer t(co_await net::this_coro::executor);
        auto wait = first;
        for (int n = 1;; ++n) {
          t.expires_after(wait);
          co_await t.async_wait(net::use_awaitable);
          wait = std::chrono::seconds(fleet.heartbeat);
          // as_tuple returns the error as a value, so a closed connection ends this coroutine
          // quietly rather than by an exception.
          auto [ec, w] = co_await net::async_write(
              s, net::buffer(Packet(fleet.settings, iv, xlog::kHeartbeat, "heartbeat " + std::to_string(n))),
              net::as_tuple(net::use_awaitable));
          if (ec) co_return;
        }
      },
      net::detached);
  // Commands, answered at once.
  for (;;) {
    std::string head(xlog::kHeaderSize, '\0');
    auto [ec, n] = co_await net::async_read(s, net::buffer(head), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    // The length field sits at offset 4 and also counts the header bytes already read, so those
    // are taken off to get the body size.
    std::string body(xlog::ReadU32(head, 4) - xlog::kHeaderRest, '\0');
    auto [ec2, n2] = co_await net::async_read(s, net::buffer(body), net::as_tuple(net::use_awaitable));
    if (ec2) co_return;
    // The first kCmdUuidTail characters of the plain text precede the command and are cut off.
    std::string cmd = xlog::Aes256CbcDecrypt(fleet.settings.key, body, iv).value().substr(xlog::kCmdUuidTail);
    // Two result packets go out in one write: the output, then the end marker followed by the
    // command, which closes the result.
    std::string out = Packet(fleet.settings, iv, xlog::kCmdResult, "ok " + cmd + "\n") +
                      Packet(fleet.settings, iv, xlog::kCmdResult, std::string(xlog::kCmdResultEnd) + cmd);
    co_await net::async_write(s, net::buffer(out), net::as_tuple(net::use_awaitable));
    ++fleet.answered;
  }
}

// Starts the devices with at most `inFlight` handshakes outstanding, so that the listen backlog holds.
net::awaitable<void> Launch(Fleet& fleet, int count, int inFlight) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer t(ex);
  for (int i = 0; i < count; ++i) {
    // Devices started minus devices settled gives the handshakes still open. With i at 300, 40
    // ready and 4 failed that is 256, so a limit of 256 makes it wait.
    while (i - fleet.ready - fleet.failed >= inFlight) {
      // The wait has to suspend: the devices share this thread and could not finish their
      // handshakes if it blocked.
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(net::use_awaitable);
    }
    net::co_spawn(ex, Device(fleet, i), net::detached);
  }
}

struct Percentiles {
  double p50, p99, max;
};

// Sorts the caller's vector in place and picks by rank. For 20000 samples p50 is index 10000 and
// p99 index 19800; the min keeps the index within the vector.
Percentiles Summarise(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.50), at(0.99), v.back()};
}

// Terminal calls from `threads` keep-alive connections; latencies in milliseconds.
std::vector<double> TerminalCalls(const Args& a, const std::vector<std::string>& uuids, int& errors) {
  // One vector per thread, so samples are stored without a lock and merged after the threads have
  // ended.
  std::vector<std::vector<double>> per(a.concurrency);
  std::atomic<int> bad = 0;
  {
    // The inner scope joins the threads at its closing brace, before the counts and samples are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < a.concurrency; ++t)
      threads.emplace_back([&, t] {
        net::io_context ioc;
        beast::tcp_stream s(ioc);
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(a.httpPort)));
        s.socket().set_option(tcp::no_delay(true));
        std::mt19937 rng(static_cast<unsigned>(t) + 7);
        // Kept across the calls of a connection, because a read may take in bytes beyond the
        // current response.
        beast::flat_buffer buf;
        // Splits the calls by stride: 20000 requests over 4 connections give 5000 each, and any
        // remainder goes to the lowest thread numbers.
        for (int i = t; i < a.requests; i += a.concurrency) {
          // Each connection calls its own share of the devices: two commands in flight to one device would
          // take each other's output, which the protocol cannot tell apart.
          size_t share = (uuids.size() + a.concurrency - 1 - t) / a.concurrency;
          // Thread t owns the indexes t, t + concurrency and so on. With 10 devices and 4 threads
          // the shares are 3, 3, 2 and 2, and thread 1 picks among 1, 5 and 9.
          const std::string& uuid = uuids[t + a.concurrency * (rng() % share)];
          bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/xlog/terminal/" + uuid, 11};
          req.set(bhttp::field::host, "bench");
          req.set(bhttp::field::content_type, "application/json");
          // The body is a JSON string, so the quotes are part of it.
          req.body() = "\"uptime\"";
          req.prepare_payload();
          // The clock starts after the request is built and stops once the whole response is
          // parsed, so only the round trip is timed.
          auto start = Clock::now();
          bhttp::write(s, req);
          bhttp::response<bhttp::string_body> res;
          bhttp::read(s, buf, res);
          per[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          // Calls with another status are counted as errors, but their times stay in the samples.
          if (res.result_int() != 200) ++bad;
        }
      });
  }
  errors = bad;
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// The same number of 64-byte round trips through a loopback TCP echo, from the same number of threads.
std::vector<double> EchoReference(const Args& a) {
  net::io_context ioc;
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so clients can
  // connect before accept is called.
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto port = acc.local_endpoint().port();
  // Declared outside the client scope so that the echo threads are joined after the clients. Each
  // one ends when its client's socket closes and the read reports an error.
  std::vector<std::jthread> echoes;
  std::vector<std::vector<double>> per(a.concurrency);
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < a.concurrency; ++t) {
      clients.emplace_back([&, t] {
        net::io_context cio;
        tcp::socket s(cio);
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        s.set_option(tcp::no_delay(true));
        char msg[64] = {};
        for (int i = t; i < a.requests; i += a.concurrency) {
          auto start = Clock::now();
          net::write(s, net::buffer(msg));
          net::read(s, net::buffer(msg));
          per[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
      // Accepting right after each client starts pairs every client with an echo thread of its
      // own.
      tcp::socket peer = acc.accept();
      peer.set_option(tcp::no_delay(true));
      echoes.emplace_back([p = std::move(peer)]() mutable {
        char msg[64];
        boost::system::error_code ec;
        while (!ec) {
          net::read(p, net::buffer(msg), ec);
          if (!ec) net::write(p, net::buffer(msg), ec);
        }
      });
    }
  }
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  // The settings come from the environment alone; the command line has no option for them.
  auto settings = xlog::ParseSettings(Env("XLOG_AES_KEY"), Env("XLOG_AES_IV"), Env("XLOG_HANDSHAKE_ANSWER"));
  if (!settings || a.xlogPort == 0 || a.httpPort == 0) {
    std::fprintf(stderr, "usage: XLOG_AES_KEY=.. XLOG_AES_IV=.. %s --xlog-port P --http-port Q [...]\n",
                 argv[0]);
    return 2;
  }
  // The baseline has to be read before any device connects, as the cost per device is the growth
  // from here.
  auto idle = a.pid ? Memory(a.pid) : std::pair<long, long>{};

  Fleet fleet{*settings,
              tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(a.xlogPort)),
              a.heartbeat,
              {}};
  // The fixed seed yields the same uuids in each run of the same build.
  std::mt19937_64 rng(42);
  for (int i = 0; i < a.devices; ++i) {
    char buf[40];
    // Writes 8-4-4-4-12 hex digits, 36 characters plus the terminator. The literal 4 and 8 are the
    // version and variant digits of a random UUID.
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng() & 0xFFF),
                  static_cast<unsigned>(rng() & 0xFFF),
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFULL));
    fleet.uuids.emplace_back(buf);
  }
  net::io_context ioc;
  auto start = Clock::now();
  // Spawned before the thread calls run, which would return at once if it found no work.
  net::co_spawn(ioc, Launch(fleet, a.devices, 256), net::detached);
  std::jthread devices([&] { ioc.run(); });
  while (fleet.ready + fleet.failed < a.devices) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double connectSecs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("devices: %d handshaken, %d failed, in %.2f s\n", fleet.ready.load(), fleet.failed.load(),
              connectSecs);
  if (fleet.failed > 0) return 1;
  // Let the SN packets and a full round of heartbeats land before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(a.heartbeat + 1));
  auto loaded = a.pid ? Memory(a.pid) : std::pair<long, long>{};

  int errors = 0;
  auto rt = TerminalCalls(a, fleet.uuids, errors);
  // Read before the echo test, so the figure belongs to the terminal calls.
  auto after = a.pid ? Memory(a.pid) : std::pair<long, long>{};
  auto ref = EchoReference(a);
  auto r = Summarise(rt);
  auto e = Summarise(ref);

  if (a.pid) {
    // The readings are in KiB. Growth from 40960 to 143360 with 10000 devices prints as 40.0 MiB,
    // 140.0 MiB and 10.24 KiB each.
    std::printf(
        "server RSS: %.1f MiB before the devices, %.1f MiB with %d devices (%.2f KiB each), %.1f MiB after "
        "the calls, peak %.1f MiB\n",
        idle.first / 1024.0, loaded.first / 1024.0, a.devices,
        (loaded.first - idle.first) / static_cast<double>(a.devices), after.first / 1024.0,
        after.second / 1024.0);
  }
  std::printf(
      "terminal round trip, %d calls from %d connections (%d errors): p50 %.3f ms  p99 %.3f ms  max %.3f "
      "ms\n",
      a.requests, a.concurrency, errors, r.p50, r.p99, r.max);
  std::printf(
      "loopback TCP echo, same count:                          p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
      e.p50, e.p99, e.max);
  std::printf("ratio terminal / echo: p50 %.1fx  p99 %.1fx\n", r.p50 / e.p50, r.p99 / e.p99);
  std::printf("commands answered by the devices: %ld\n", fleet.answered.load());
  // _Exit need not flush stdio, so the report is pushed out first.
  std::fflush(stdout);
  // Leaves without running destructors: the device coroutines go on as long as their connections
  // do, so joining their thread would not return. The status is 1 if any call failed.
  std::_Exit(errors == 0 ? 0 : 1);
}
