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
#include "routes/routes.hpp"
#include "scheduler/scheduler.hpp"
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

// The first SIGTERM or SIGINT: stop taking work, let what is in hand finish within the grace, close the
// devices, flush the log, exit 0.
[[noreturn]] void Shutdown(http::Server& server, std::jthread& serving, taskQueue::Worker& worker,
                           jobs::DeviceCallWorkers& devices, int signal) {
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
  workerStop.join();
  devicesStop.join();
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

  // One plain server, database 12, no authentication, the client's default pool and time-outs.
  if (auto s = redisx::Init(redisx::Config{.Addrs = {cfg->RedisAddr}, .DB = 12}); !s) {
    logger::Stderr().Println(s.error().message);
    Exit(1);
  }
  if (auto s = minio::InitClient(*cfg); !s) {
    logger::Stderr().Println(s.error().message);
    Exit(1);
  }

  vorra_pro::VorraHttpInit();
  vorra_pro::platformTimeout = config::Seconds("PLATFORM_TIMEOUT_SECONDS");

  // The schedule runs for as long as `cron` lives: to the end of the process.
  auto cron = scheduler::Init();
  taskQueue::RegisterHandler(
      taskQueue::TaskHandler<taskQueue::TaskSiteAnalysis>(jobs::handleTaskSiteAnalysis));
  taskQueue::RegisterHandler(
      taskQueue::TaskHandler<taskQueue::TaskShutdownStatistics>(jobs::handleTaskShutdownStatistics));
  taskQueue::RegisterHandler(
      taskQueue::StoppableTaskHandler<taskQueue::TaskBatchDownload>(jobs::handleTaskBatchDownload));
  // Before the task worker, whose batch downloads queue device calls. Devices with calls whose lease is
  // free (calls stranded by a restart) are adopted at once; their batch task is delivered again by the queue.
  const auto poll = config::Seconds("DEVICE_CALL_POLL_SECONDS");
  jobs::DeviceCallWorkers devices({.pollInterval = poll,
                                   .platformTimeout = config::Seconds("PLATFORM_TIMEOUT_SECONDS"),
                                   .lease = config::Seconds("DEVICE_LEASE_SECONDS")});
  jobs::batchDownloadWaitInterval = poll;
  jobs::CreateCallVorraFileTask = [&devices](const std::vector<jobs::BatchDownloadFileTaskInfo>& list,
                                             const std::string& mainId) {
    return devices.Append(list, mainId);
  };
  auto worker = taskQueue::InitTaskQueue();

  casdoor::InitConfig({config::Get("CASDOOR_ENDPOINT"), config::Get("CASDOOR_CLIENT_ID"),
                       config::Get("CASDOOR_CLIENT_SECRET"), config::Get("CASDOOR_CERTIFICATE"),
                       config::Get("CASDOOR_ORGANIZATION"), config::Get("CASDOOR_APPLICATION")});

  auto app = std::make_shared<http::App>();
  routes::SetupRoutes(*app);

  if (auto s = networkEvents::InitEvio(); !s) {
    logger::Log().Error("networkEvents init failed.", {logger::Err(s.error())});
    Exit(1);
  }

  if (auto s = vorra_pro::Login(); !s) logger::Log().Error("VORRA login failed.", {logger::Err(s.error())});

  http::Server server(app);
  if (auto s = server.Listen("localhost", cfg->AppPort); !s) {
    logger::Log().Error("Port listening failed.", {logger::Err(s.error())});
    Exit(1);
  }
  std::jthread serving([&server] { server.Run(); });
  Shutdown(server, serving, worker, devices, signals.Wait());
}
