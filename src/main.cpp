// vorra-toolbox: the start-up sequence. The order is fixed; later steps rely on earlier ones.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "cache/redisx/redisx.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "http/server.hpp"
#include "jobs/batch_download_task.hpp"
#include "jobs/device_call.hpp"
#include "jobs/shutdown_statistics_task.hpp"
#include "jobs/site_analysis_task.hpp"
#include "logger/logger.hpp"
#include "networkEvents/network_events.hpp"
#include "repositories/api/vorra_pro/login.hpp"
#include "repositories/api/vorra_pro/request.hpp"
#include "repositories/mongo/indexes.hpp"
#include "repositories/xlog_directory_facade.hpp"
#include "routes/routes.hpp"
#include "scheduler/scheduler.hpp"
#include "services/xlog_cluster.hpp"
#include "taskQueue/instance.hpp"
#include "taskQueue/queue_store.hpp"
#include "taskQueue/task_queue.hpp"
#include "taskQueue/worker.hpp"
#include "utils/casdoor/casdoor.hpp"
#include "utils/lifecycle/stop_signals.hpp"
#include "utils/minio/minio.hpp"

namespace {

// Background threads that the stop does not wait for (the schedule, a task past its bound) end with the
// process: _Exit skips the destructors of statics that those threads may still be using.
[[noreturn]] void Exit(int status) {
  logger::Sync();
  std::fflush(nullptr);
  std::_Exit(status);
}

// How long a graceful stop waits for the requests and the task in hand; SHUTDOWN_TIMEOUT in seconds.
std::chrono::seconds ShutdownGrace() {
  const std::string v = config::Get("SHUTDOWN_TIMEOUT");
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 0) return std::chrono::seconds(25);
  return std::chrono::seconds(n);
}

// TASK_HEARTBEAT_SECONDS and TASK_IDLE_SECONDS; a heartbeat must come well within the idle time, or other
// instances would claim running tasks.
Result<taskQueue::WorkerOptions> TaskQueueOptions(const config::Config& cfg) {
  auto beat = config::Seconds("TASK_HEARTBEAT_SECONDS", taskQueue::heartbeat);
  if (!beat) return std::unexpected(beat.error());
  auto idle = config::Seconds("TASK_IDLE_SECONDS", taskQueue::idleTime);
  if (!idle) return std::unexpected(idle.error());
  if (*beat >= *idle) return Fail("TASK_HEARTBEAT_SECONDS must be shorter than TASK_IDLE_SECONDS");
  return taskQueue::WorkerOptions{.instanceID = cfg.InstanceID, .idleTime = *idle, .heartbeat = *beat};
}

// PLATFORM_TIMEOUT_SECONDS, DEVICE_CALL_POLL_SECONDS and DEVICE_LEASE_SECONDS for the device call workers.
Result<jobs::DeviceCallOptions> DeviceCallSettings() {
  jobs::DeviceCallOptions o;
  for (auto [key, field] : {std::pair{"PLATFORM_TIMEOUT_SECONDS", &jobs::DeviceCallOptions::platformTimeout},
                            std::pair{"DEVICE_CALL_POLL_SECONDS", &jobs::DeviceCallOptions::pollInterval},
                            std::pair{"DEVICE_LEASE_SECONDS", &jobs::DeviceCallOptions::lease}}) {
    auto v = config::Seconds(key, o.*field);
    if (!v) return std::unexpected(v.error());
    o.*field = *v;
  }
  return o;
}

// The directory of devices shared by several instances: XLOG_DIRECTORY (on when INSTANCE_ID is set) and
// XLOG_DIRECTORY_SWEEP_SECONDS. Null when it is off.
Result<std::shared_ptr<services::XlogCluster>> XlogClusterOf(const config::Config& cfg) {
  auto on = config::OnOffAuto("XLOG_DIRECTORY", cfg.InstanceIDExplicit);
  if (!on) return std::unexpected(on.error());
  auto sweep = config::Seconds("XLOG_DIRECTORY_SWEEP_SECONDS", std::chrono::seconds(10));
  if (!sweep) return std::unexpected(sweep.error());
  if (!*on) return nullptr;
  return std::make_shared<services::XlogCluster>(services::XlogClusterOptions{
      .instanceID = cfg.InstanceID,
      .livenessPrefix = std::string(taskQueue::store::kInstanceKeyPrefix),
      .sweep = *sweep,
  });
}

// The first SIGTERM or SIGINT: stop taking work, let what is in hand finish within the grace, close the
// devices, flush the log, exit 0.
[[noreturn]] void Shutdown(http::Server& server, std::jthread& serving, taskQueue::Worker& worker,
                           jobs::DeviceCallWorkers& devices, taskQueue::Liveness& live, int signal) {
  const auto grace = ShutdownGrace();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  logger::Log().Warn("stop signal received: stopping", {logger::Int("signal", signal)});
  // Asked first so that the worker takes no new task while the requests drain.
  std::jthread workerStop([&worker, deadline] {
    if (!worker.Stop(deadline - std::chrono::steady_clock::now()))
      logger::Log().Warn("the running task did not finish in time: left pending for the next start");
  });
  std::jthread devicesStop([&devices, deadline] {
    if (!devices.Stop(deadline - std::chrono::steady_clock::now()))
      logger::Log().Warn(
          "device calls still running at the stop's bound: left for the next holder of the lease");
  });
  if (!server.Shutdown(grace)) logger::Log().Warn("HTTP connections still open at the stop's bound were cut");
  serving.join();
  networkEvents::Shutdown();
  services::StopXlogCluster();
  workerStop.join();
  devicesStop.join();
  // A restart with the same INSTANCE_ID starts at once instead of waiting for the key to lapse.
  live.Release();
  logger::Log().Warn("stopped");
  Exit(0);
}

}  // namespace

int main() {
  // Before any thread starts, so that every thread inherits the blocked stop signals.
  lifecycle::StopSignals signals;
  auto cfg = config::LoadConfig();
  if (!cfg) {
    logger::Stderr().Println(cfg.error().message);
    return 1;
  }
  if (auto s = logger::Init(cfg->AppEnv); !s) {
    logger::Stderr().Println(s.error().message);
    return 1;
  }

  if (auto s = database::Init(*cfg); !s) {
    logger::Log().Error("database init failed.", {logger::Err(s.error())});
    Exit(1);
  }
  // The reads work without them, only slower: a store that refuses one is logged, not fatal.
  (void)mongo::CreateListIndexes();

  // One plain server, database 12, no authentication, the client's default pool and time-outs.
  if (auto s = redisx::Init(redisx::Config{.Addrs = {cfg->RedisAddr}, .DB = 12}); !s) {
    logger::Stderr().Println(s.error().message);
    Exit(1);
  }
  // The task queue's timings, and this instance's liveness key: a second process with the same
  // INSTANCE_ID waits for the key to lapse (a restart after a crash) and otherwise stops here.
  auto taskOptions = TaskQueueOptions(*cfg);
  if (!taskOptions) {
    logger::Stderr().Println(taskOptions.error().message);
    Exit(1);
  }
  auto liveTTL = config::Seconds("INSTANCE_TTL_SECONDS", std::chrono::seconds(30));
  if (!liveTTL) {
    logger::Stderr().Println(liveTTL.error().message);
    Exit(1);
  }
  auto live = taskQueue::Liveness::Acquire({.instanceID = cfg->InstanceID, .ttl = *liveTTL});
  if (!live) {
    logger::Stderr().Println(live.error().message);
    Exit(1);
  }
  if (auto s = minio::InitClient(*cfg); !s) {
    logger::Stderr().Println(s.error().message);
    Exit(1);
  }

  vorra_pro::VorraHttpInit();

  // The schedule runs for as long as `cron` lives: to the end of the process.
  // Every instance runs the schedule; each run goes to the instance that claims it first. Without Redis
  // the run goes ahead here: a line printed twice beats a run missed.
  auto cron =
      scheduler::Init([id = cfg->InstanceID](std::string_view entry, scheduler::Clock::time_point at) {
        auto won = repositories::ClaimScheduledRun(entry, at, id);
        if (!won)
          logger::Log().Warn("schedule claim failed: running the entry here",
                             {logger::String("entry", std::string(entry)), logger::Err(won.error())});
        return !won || *won;
      });
  // Before the task worker, whose batch downloads queue device calls. Devices with calls whose lease is
  // free (calls stranded by a restart) are adopted at once; their batch task is delivered again by the queue.
  auto deviceOptions = DeviceCallSettings();
  if (!deviceOptions) {
    logger::Stderr().Println(deviceOptions.error().message);
    Exit(1);
  }
  vorra_pro::platformTimeout = deviceOptions->platformTimeout;
  jobs::DeviceCallWorkers devices(*deviceOptions);
  jobs::batchDownloadWaitInterval = deviceOptions->pollInterval;
  auto siteConcurrency = config::Count("BATCH_SITE_CONCURRENCY", 64);
  if (!siteConcurrency) {
    logger::Stderr().Println(siteConcurrency.error().message);
    Exit(1);
  }
  jobs::batchSiteConcurrency = *siteConcurrency;
  jobs::CreateCallVorraFileTask = [&devices](const std::vector<domain::BatchDownloadFileTaskInfo>& list,
                                             const std::string& mainId) {
    return devices.Append(list, mainId);
  };
  // The task types this instance runs: one line each.
  taskQueue::TaskTypes tasks;
  // Runs for one record (an analysis, a statistics day) never overlap, across instances too.
  const taskQueue::RecordRunOptions runs{.ttl = *liveTTL};
  tasks.AddPerRecord<domain::TaskSiteAnalysis>(
      taskQueue::TaskTypeSiteAnalysis, jobs::handleTaskSiteAnalysis,
      [](const domain::TaskSiteAnalysis& t) { return t.Id; }, runs);
  tasks.AddPerRecord<domain::TaskShutdownStatistics>(
      taskQueue::TaskTypeShutdownStatistics, jobs::handleTaskShutdownStatistics,
      [](const domain::TaskShutdownStatistics& t) { return t.Date; }, runs);
  tasks.Add<domain::TaskBatchDownload>(taskQueue::TaskTypeBatchDownload, jobs::handleTaskBatchDownload);
  auto worker = taskQueue::InitTaskQueue(std::move(tasks), *taskOptions);

  casdoor::InitConfig({config::Get("CASDOOR_ENDPOINT"), config::Get("CASDOOR_CLIENT_ID"),
                       config::Get("CASDOOR_CLIENT_SECRET"), config::Get("CASDOOR_CERTIFICATE"),
                       config::Get("CASDOOR_ORGANIZATION"), config::Get("CASDOOR_APPLICATION")});

  auto cluster = XlogClusterOf(*cfg);
  if (!cluster) {
    logger::Log().Error("networkEvents init failed.", {logger::Err(cluster.error())});
    Exit(1);
  }
  if (auto s = networkEvents::InitEvio(*cluster); !s) {
    logger::Log().Error("networkEvents init failed.", {logger::Err(s.error())});
    Exit(1);
  }
  if (*cluster) {
    if (auto s = (*cluster)->Start(); !s)
      logger::Log().Warn("terminal relay not ready", {logger::Err(s.error())});
    services::InstallXlogCluster(*cluster);
  }

  auto app = std::make_shared<http::App>();
  routes::SetupRoutes(*app, {.deviceDirectory = *cluster != nullptr});

  if (auto s = vorra_pro::Login(); !s) logger::Log().Error("VORRA login failed.", {logger::Err(s.error())});

  http::Server server(app);
  // "localhost" unless APP_HOST names the address a balancer reaches (several instances).
  if (auto s = server.Listen(cfg->AppHost.empty() ? "localhost" : cfg->AppHost, cfg->AppPort); !s) {
    logger::Log().Error("Port listening failed.", {logger::Err(s.error())});
    Exit(1);
  }
  std::jthread serving([&server] { server.Run(); });
  Shutdown(server, serving, worker, devices, **live, signals.Wait());
}
