#pragma once
// The operator's routes, public and outside /api: liveness, readiness and the metrics exposition.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "http/context.hpp"

namespace controllers {

// GET /healthz: 200 {"status":"ok"} for as long as the process answers at all.
::Status Healthz(http::Context& c);
// GET /readyz: 200 {"status":"ready","checks":{...}} when every check passes, else 503 with
// "status" "not ready"; each check is "ok", "failed" or "timeout".
::Status Readyz(http::Context& c);
// GET /metrics: the text exposition format 0.0.4.
::Status Metrics(http::Context& c);

// One readiness check: a name and a call that may block.
struct ReadyCheck {
  std::string name;
  std::function<::Status()> check;
};

// Runs the checks side by side and waits for each at most `deadline`. A check that has not answered is
// "timeout"; while it is still stuck, later rounds report it as "timeout" at once instead of starting
// another call, so a hung store cannot pile up threads. The result keeps the order of `checks`.
class ReadinessProbe {
 public:
  ReadinessProbe(std::vector<ReadyCheck> checks, std::chrono::milliseconds deadline);
  ~ReadinessProbe();
  ReadinessProbe(const ReadinessProbe&) = delete;
  ReadinessProbe& operator=(const ReadinessProbe&) = delete;

  std::vector<std::pair<std::string, std::string>> Run();

 private:
  struct Slot;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::chrono::milliseconds deadline_;
};

}  // namespace controllers
