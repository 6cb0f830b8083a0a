/*
 * Answers the liveness, readiness and metrics requests. Readyz keeps one ReadinessProbe for the
 * life of the process; its Run starts a detached thread for each idle slot, and that thread stores
 * its outcome under the slot's mutex and wakes the waiters. Run then collects the outcomes in slot
 * order until a common deadline. Metrics renders the registry first and appends gauges measured at
 * that moment.
 */
#include "controllers/ops.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>

#include "cache/redisx/redisx.hpp"
#include "controllers/websocket.hpp"
#include "database/database.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "networkEvents/network_events.hpp"
#include "repositories/api/vorra_pro/login.hpp"
#include "taskQueue/task_queue.hpp"
#include "taskQueue/worker_state.hpp"
#include "utils/minio/minio.hpp"

namespace controllers {

namespace {

constexpr auto kReadyDeadline = std::chrono::milliseconds(2000);

// Reads "Key:   value kB" lines of /proc/self/status.
double ProcStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so a longer field name that begins with the same
    // letters does not match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    // strtod skips the blanks after the colon and stops at the unit. "VmRSS:  2048 kB" gives 2048
    // * 1024 = 2097152 bytes, and "Threads:  12" gives 12.
    double v = std::strtod(line.c_str() + key.size() + 1, nullptr);
    return line.ends_with("kB") ? v * 1024 : v;
  }
  return 0;
}

// The count includes the descriptor that this directory walk itself holds open. If the folder
// cannot be opened, the result is 0.
double OpenFds() {
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

void Gauge(std::string& out, std::string_view name, std::string_view help, double v) {
  metrics::WriteHeader(out, name, help, "gauge");
  metrics::WriteSample(out, name, {}, v);
}

// Figures read at scrape time rather than counted as they change.
void ScrapeGauges(std::string& out) {
  // When the length cannot be read the gauge is left out, so a store failure does not look like an
  // empty stream.
  if (auto len = taskQueue::StreamLength())
    Gauge(out, "vorra_task_queue_stream_messages",
          "Messages on the task stream: waiting, running, or failed and waiting for a retry.",
          static_cast<double>(*len));
  double running = 0;
  if (auto busy = taskQueue::State().Current())
    running = std::chrono::duration<double>(std::chrono::steady_clock::now() - busy->since).count();
  Gauge(out, "vorra_task_queue_running_task_seconds", "Age of the task being run now; 0 between tasks.",
        running);
  Gauge(out, "vorra_devices_connected", "Devices connected to the terminal server.",
        static_cast<double>(networkEvents::ConnectedCount()));
  Gauge(out, "vorra_websocket_clients", "Browsers on the global WebSocket channel.",
        static_cast<double>(GlobalWebSocketClientIDs().size()));
  Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", ProcStatus("VmRSS"));
  Gauge(out, "process_threads", "Threads of the process.", ProcStatus("Threads"));
  Gauge(out, "process_open_fds", "Open file descriptors.", OpenFds());
}

std::vector<ReadyCheck> StoreChecks() {
  // The names become the keys under "checks" in the readiness answer, and every check listed here
  // must pass for a 200.
  return {{"postgresql", database::PingPostgreSQL},
          {"mongodb", database::PingMongo},
          {"redis", redisx::Ping},
          {"s3", minio::Ping}};
}

}  // namespace

// Shared by the probe and the thread running the check. `mu` guards `busy` and `ok`; `check` is
// set before the slot is shared and only read afterwards. `ok` has a meaning only while `busy` is
// false.
struct ReadinessProbe::Slot {
  ReadyCheck check;
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  bool ok = false;
};

ReadinessProbe::ReadinessProbe(std::vector<ReadyCheck> checks, std::chrono::milliseconds deadline)
    : deadline_(deadline) {
  for (auto& c : checks) {
    auto slot = std::make_shared<Slot>();
    slot->check = std::move(c);
    slots_.push_back(std::move(slot));
  }
}

// A check still stuck in a store keeps its slot alive through its own reference; nothing waits for it.
ReadinessProbe::~ReadinessProbe() = default;

std::vector<std::pair<std::string, std::string>> ReadinessProbe::Run() {
  // One moment for all slots, not a fresh wait for each: with 2000 ms, a first check that takes
  // 1500 ms leaves about 500 ms for the others, so the round as a whole stays near the deadline.
  const auto until = std::chrono::steady_clock::now() + deadline_;
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot->mu);
    // A call from an earlier or parallel round is still running; this round waits for that call's
    // outcome and starts no second thread.
    if (slot->busy) continue;
    slot->busy = true;
    // Detached, and owning what it touches: a store that never answers must not hold up the answer.
    std::thread([slot] {
      ::Status st;
      // An exception that left the thread's function would end the whole process, so a standard
      // exception is turned into a failed check.
      try {
        st = slot->check.check();
      } catch (const std::exception& e) {
        st = ::Fail(e.what());
      }
      if (!st)
        logger::Log().Info("readiness check failed",
                           {logger::String("check", slot->check.name), logger::Err(st.error())});
      std::lock_guard done(slot->mu);
      slot->ok = st.has_value();
      slot->busy = false;
      slot->cv.notify_all();
    }).detach();
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& slot : slots_) {
    std::unique_lock lock(slot->mu);
    // The predicate is tested before waiting and again at the deadline, so a check that has
    // already finished is reported correctly even when an earlier slot used up all the time.
    const bool answered = slot->cv.wait_until(lock, until, [&] { return !slot->busy; });
    out.emplace_back(slot->check.name, !answered ? "timeout" : slot->ok ? "ok" : "failed");
  }
  return out;
}

::Status Healthz(http::Context& c) {
  c.Set("Cache-Control", "no-store");
  return c.JSON(boost::json::object{{"status", "ok"}});
}

::Status Readyz(http::Context& c) {
  // Static because the busy flags must last from one request to the next; a new probe per request
  // would start another thread on a store that hangs.
  static ReadinessProbe probe(StoreChecks(), kReadyDeadline);
  bool ready = true;
  boost::json::object checks;
  for (auto& [name, state] : probe.Run()) {
    // Both "failed" and "timeout" make the server not ready.
    ready = ready && state == "ok";
    checks[name] = state;
  }
  const bool listening = networkEvents::Listening();
  ready = ready && listening;
  checks["deviceListener"] = listening ? "ok" : "failed";
  // Shown, but not a condition: a failed login is not fatal, the transport logs in again when it calls,
  // and a platform outage must not take every instance of this server out of service at once.
  checks["platformLogin"] = vorra_pro::LoginInfo().token.empty() ? "not logged in" : "ok";
  c.Set("Cache-Control", "no-store");
  c.Status(ready ? 200 : 503);
  return c.JSON(
      boost::json::object{{"status", ready ? "ready" : "not ready"}, {"checks", std::move(checks)}});
}

::Status Metrics(http::Context& c) {
  metrics::RegisterStoreErrors();
  std::string out;
  out.reserve(size_t{16} * 1024);
  metrics::Registry::Get().Render(out);
  ScrapeGauges(out);
  c.Set("Cache-Control", "no-store");
  return c.Send(std::move(out), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace controllers
