/*
 * Holds the process's one device server in an atomic shared pointer and routes the terminal API's
 * calls to it. InitEvio builds a server, starts it and only then publishes it through Install;
 * Shutdown takes it out again. Each call loads its own shared_ptr, so a server swapped out or shut
 * down in the meantime stays alive until that call returns.
 */
#include "networkEvents/network_events.hpp"

#include <atomic>
#include <chrono>

#include "config/config.hpp"
#include "domain/res_page.hpp"
#include "metrics/metrics.hpp"

namespace networkEvents {

namespace {

// A function-local static is constructed on first use, so callers in other translation units need
// not care about static initialisation order. It starts out null, which the functions below read
// as "no server".
std::atomic<std::shared_ptr<Server>>& Current() {
  static std::atomic<std::shared_ptr<Server>> server;
  return server;
}

}  // namespace

Status InitEvio(std::shared_ptr<ConnectionObserver> observer) {
  auto settings = xlog::ParseSettings(config::Get("XLOG_AES_KEY"), config::Get("XLOG_AES_IV"),
                                      config::Get("XLOG_HANDSHAKE_ANSWER"));
  if (!settings) return std::unexpected(settings.error());
  ServerOptions options;
  options.port = config::Get("XLOG_PORT");
  if (options.port.empty()) options.port = "9099";
  auto server = std::make_shared<Server>(std::move(*settings), options);
  // The observer is set before Listen and Start because the loop thread later reads it without a
  // lock.
  if (observer) server->Observe(std::move(observer));
  if (auto s = server->Listen(); !s) return s;
  server->Start();
  // Published last: an early return above leaves whatever was installed before untouched.
  Install(std::move(server));
  return {};
}

void Install(std::shared_ptr<Server> server) {
  Current().store(std::move(server));
}

void Shutdown() {
  // The exchange hands the pointer to one caller, so a second Shutdown finds null and returns.
  auto server = Current().exchange(nullptr);
  if (!server) return;
  // Close posts its work to the event loop, so it has to come before Stop ends that loop.
  server->Close();
  server->Stop();
}

bool Listening() {
  return Current().load() != nullptr;
}

size_t ConnectedCount() {
  auto server = Current().load();
  return server ? server->ConnectedCount() : 0;
}

bool Holds(const std::string& uuid) {
  auto server = Current().load();
  return server && server->Holds(uuid);
}

Result<std::string> SendXlogCmdDate(const std::string& uuid, std::string_view cmd) {
  auto& reg = metrics::Registry::Get();
  static auto& ok = reg.NewCounter("vorra_device_terminal_calls_total", "Terminal commands sent to devices.",
                                   {{"result", "ok"}});
  static auto& failed = reg.NewCounter("vorra_device_terminal_calls_total",
                                       "Terminal commands sent to devices.", {{"result", "error"}});
  static auto& latency = reg.NewHistogram("vorra_device_terminal_call_duration_seconds",
                                          "Time from a terminal command sent to its output back.");
  const auto started = std::chrono::steady_clock::now();
  auto server = Current().load();
  auto out = server ? server->SendXlogCmdDate(uuid, cmd)
                    : Result<std::string>(Fail("send xlog cmd filed : Connect missing, UUID: " + uuid));
  // Failures are timed too, including the immediate one when no server is installed.
  latency.Observe(std::chrono::steady_clock::now() - started);
  (out ? ok : failed).Inc();
  return out;
}

XlogPage GetXlogManageList(uint64_t page, uint64_t size) {
  // The aggregate follows the field order of XlogPage, so size comes before page. Without a server
  // this is the answer: the request's numbers echoed, no rows and a total of 0.
  XlogPage out{{}, size, page, 0};
  auto server = Current().load();
  if (!server) return out;
  // A page whose first row overflows lies past any list: it is empty, with the list's total.
  const auto skip = domain::PageSkip(page, size);
  out.data = server->GetConnectRange(skip.value_or(UINT64_MAX), skip ? size : 0, out.total);
  return out;
}

Result<std::string> SendXlogCmd(const std::string& uuid, const std::string& cmd) {
  return SendXlogCmdDate(uuid, cmd);
}

}  // namespace networkEvents
