#pragma once
// Device file calls: one Redis stream per device serial, read by at most one worker across all processes
// sharing the stores. A worker holds the device's lease while it runs the calls one after another (the
// steps are in device_call_steps.cpp); devices run in parallel. The batch download task queues its calls
// here and watches the call lists until all are done.
//
//   jobs::DeviceCallWorkers devices(options);        // adopts devices whose lease is free, now and on a
//   sweep devices.Append(calls, batchId);                  // from the batch download task
//   devices.Stop(bound);                             // graceful stop: workers end, leases are released
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cache/redisx/redisx.hpp"
#include "domain/device_call.hpp"
#include "domain/error.hpp"
#include "jobs/device_call_steps.hpp"

namespace jobs {

struct DeviceCallOptions {
  std::chrono::milliseconds pollInterval = std::chrono::seconds(60);      // DEVICE_CALL_POLL_SECONDS
  std::chrono::milliseconds pollTimeout = std::chrono::seconds(1800);     // one attempt's polling
  std::chrono::milliseconds platformTimeout = std::chrono::seconds(180);  // PLATFORM_TIMEOUT_SECONDS
  std::chrono::milliseconds lease = std::chrono::seconds(90);             // DEVICE_LEASE_SECONDS
  std::chrono::milliseconds readBlock = std::chrono::seconds(1);          // one blocking stream read
  std::chrono::milliseconds errorPause = std::chrono::seconds(1);         // after a failed Redis operation
  std::chrono::milliseconds startGap = std::chrono::seconds(1);           // between two devices' first calls

  // The heartbeat is renewed before every platform request, so it outlives the longest quiet stretch of a
  // live call: a request, the storing of what it returned (bounded like a request) and a poll pause.
  std::chrono::seconds HeartbeatTtl() const;
  // The lease is renewed and lapsed leases are looked for every third of the lease.
  std::chrono::milliseconds Tick() const { return lease / 3; }
};

class DeviceCallWorkers {
 public:
  // Starts the lease ticker, which also adopts every device with calls whose lease is free: at once
  // (calls stranded by a restart) and on each tick (a lease whose holder died lapses).
  explicit DeviceCallWorkers(DeviceCallOptions options = {});
  ~DeviceCallWorkers();  // stops and joins every thread
  DeviceCallWorkers(const DeviceCallWorkers&) = delete;
  DeviceCallWorkers& operator=(const DeviceCallWorkers&) = delete;

  // Queues the calls on their device streams (a call the batch queued before is taken over, not queued
  // again) and starts a worker for each device whose lease this process holds.
  Status Append(const std::vector<domain::BatchDownloadFileTaskInfo>& list, const std::string& mainId);

  // Asks every worker to stop and waits up to `bound` for them; releases this process's leases. A call cut
  // short stays pending on its stream for the next holder of the lease. True when every worker ended.
  bool Stop(std::chrono::steady_clock::duration bound);

  // The devices whose worker runs in this process.
  std::vector<std::string> Running();

  const std::string& Token() const { return token_; }

 private:
  struct Device {
    std::jthread thread;
    bool done = false;
    bool again = false;  // calls came in while the worker was ending: it goes on
  };

  void Start(const std::string& sn);
  void Run(const std::stop_token& stop, const std::string& sn);
  bool Handle(const std::stop_token& stop, const std::string& sn, const redisx::XMessage& msg);
  void Finish(const std::string& sn, bool release);
  void Tick();

  DeviceCallOptions options_;
  std::string token_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::stop_source stopping_;
  std::jthread ticker_;  // last: stopped and joined first
};

// Fails the open calls of devices whose worker shows no sign of life.
Status FailStalledCallFileTasks(const std::string& mainId,
                                const std::map<std::string, domain::BatchDownloadFileTaskInfo>& open);

}  // namespace jobs
