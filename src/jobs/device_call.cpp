#include "jobs/device_call.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "domain/object_id.hpp"
#include "jobs/retry.hpp"
#include "logger/logger.hpp"
#include "repositories/device_call_facade.hpp"

namespace jobs {

namespace {

using logger::Err;
using logger::String;

std::string Fields(const domain::BatchDownloadFileTaskInfo& t) {
  return fmt::format("{{DevType:{} Sn:{} Date:{} FileType:{} FileSupType:{} Result:{} Reason:{}}}", t.DevType,
                     t.Sn, t.Date, t.FileType, t.FileSupType, t.Result, t.Reason);
}

std::string MessageText(const redisx::XMessage& m) {
  std::string out = "{" + m.ID + " map[";
  bool first = true;
  for (const auto& [k, v] : m.Values) {
    if (!first) out += ' ';
    out += k;
    out += ':';
    out += v;
    first = false;
  }
  return out + "]}";
}

std::string RandomToken() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

void RecordResult(const std::string& mainId, const std::string& callId, int64_t result,
                  const std::string& reason) {
  if (auto st = repositories::UpdateBatchDownloadCallFileResult(mainId, callId, result, reason); !st)
    logger::Log().Error("UpdateCallFileResult error", {String("taskId", callId), Err(st.error())});
}

void Ack(const std::string& sn, const std::string& entryId, const std::optional<Error>& err) {
  // One attempt more after a failure: an entry left behind would keep the stream from ending.
  auto st = Retry(
      2, [&] { return repositories::AckDeviceCall(sn, entryId); },
      [](const Error& e, int) {
        logger::Std().Println("XAck error: " + e.message);
        return true;
      });
  if (err) {
    logger::Std().Println("Task queue execution failed, error: " + err->message);
    logger::Log().Error("taskQueue ackTask error.", {Err(*err)});
  }
  (void)st;
}

std::string Field(const redisx::XMessage& m, const char* name) {
  auto it = m.Values.find(name);
  return it == m.Values.end() ? std::string() : it->second;
}

}  // namespace

std::chrono::seconds DeviceCallOptions::HeartbeatTtl() const {
  return std::chrono::ceil<std::chrono::seconds>(2 * platformTimeout + pollInterval);
}

DeviceCallWorkers::DeviceCallWorkers(DeviceCallOptions options)
    : options_(options), token_(RandomToken()), ticker_([this](const std::stop_token& stop) {
        do {
          Tick();
        } while (SleepFor(stop, options_.Tick()));
      }) {}

DeviceCallWorkers::~DeviceCallWorkers() {
  (void)Stop(std::chrono::hours(1));
  std::map<std::string, std::unique_ptr<Device>> devices;
  {
    std::lock_guard lock(mu_);
    devices.swap(devices_);
  }
  devices.clear();  // joins
}

std::vector<std::string> DeviceCallWorkers::Running() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [sn, d] : devices_)
    if (!d->done) out.push_back(sn);
  return out;
}

// Renews this process's leases (a worker whose lease was lost stops: the next holder goes on with its
// calls) and adopts the devices with calls whose lease is free.
void DeviceCallWorkers::Tick() {
  std::vector<std::string> running = Running();
  for (const auto& sn : running) {
    auto ours = repositories::RenewDeviceLease(sn, token_, options_.lease);
    if (!ours) {
      logger::Log().Warn("设备召唤租约续期失败", {String("sn", sn), Err(ours.error())});
      continue;
    }
    if (*ours) continue;
    logger::Log().Warn("设备召唤租约已失去，停止该设备的召唤", {String("sn", sn)});
    std::lock_guard lock(mu_);
    if (auto it = devices_.find(sn); it != devices_.end()) it->second->thread.request_stop();
  }
  if (stopping_.stop_requested()) return;
  auto active = repositories::ListActiveDevices();
  if (!active) {
    logger::Log().Error("读取设备召唤列表失败", {Err(active.error())});
    return;
  }
  for (const auto& sn : *active) {
    if (std::ranges::find(running, sn) != running.end()) continue;
    auto took = repositories::TakeDeviceLease(sn, token_, options_.lease);
    if (took && *took) Start(sn);
  }
}

void DeviceCallWorkers::Start(const std::string& sn) {
  std::unique_lock lock(mu_);
  if (stopping_.stop_requested()) {
    lock.unlock();
    // Taken while the stop was asked for: free for the next holder at once.
    (void)repositories::ReleaseDeviceLease(sn, token_);
    return;
  }
  auto& d = devices_[sn];
  if (d && !d->done) {
    d->again = true;
    return;
  }
  if (d && d->thread.joinable()) d->thread.join();  // ended: its function has returned
  d = std::make_unique<Device>();
  try {
    d->thread = std::jthread([this, sn](const std::stop_token& stop) { Run(stop, sn); });
  } catch (const std::system_error& e) {
    logger::Log().Error("设备召唤线程启动失败", {String("sn", sn), String("error", e.what())});
    devices_.erase(sn);
    lock.unlock();
    // Free for another process, or for this one's next sweep.
    (void)repositories::ReleaseDeviceLease(sn, token_);
  }
}

void DeviceCallWorkers::Finish(const std::string& sn, bool release) {
  if (release) (void)repositories::ReleaseDeviceLease(sn, token_);
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(sn); it != devices_.end()) it->second->done = true;
  ended_.notify_all();
}

void DeviceCallWorkers::Run(const std::stop_token& stop, const std::string& sn) {
  (void)repositories::TouchDeviceCallHeartbeat(sn, options_.HeartbeatTtl());
  // Entries given to the last holder of the lease (this process or another) and never acknowledged first.
  bool pending = true;
  while (!stop.stop_requested()) {
    auto read = repositories::ReadDeviceCalls(sn, pending, options_.readBlock);
    if (read && !read->empty()) {
      // Every holder reads under one consumer name: what is read is only handled under the lease, and an
      // entry left unhandled stays pending for the holder.
      if (auto ours = repositories::RenewDeviceLease(sn, token_, options_.lease); ours && !*ours) {
        logger::Log().Warn("设备召唤租约已不属于本进程", {String("sn", sn)});
        Finish(sn, false);
        return;
      }
      for (const auto& m : *read) {
        logger::Std().Println("XReadGroup read message: " + MessageText(m));
        if (!Handle(stop, sn, m)) break;
      }
      continue;
    }
    if (!read && !read.error().Is(redisx::kNil) &&
        read.error().message.find("NOGROUP") == std::string::npos) {
      logger::Std().Println("XReadGroup error: " + read.error().message);
      SleepFor(stop, options_.errorPause);
      continue;
    }
    if (pending) {
      pending = false;
      continue;
    }
    logger::Std().Println("未读取到新消息: " + sn);
    auto end = repositories::EndDeviceStream(sn, token_);
    if (!end) {
      logger::Log().Error("结束设备召唤队列失败", {String("sn", sn), Err(end.error())});
      SleepFor(stop, options_.errorPause);
      continue;
    }
    if (*end == redis::StreamEnd::NotEmpty) {
      pending = true;
      continue;
    }
    if (*end == redis::StreamEnd::NotOurs) {
      logger::Log().Warn("设备召唤租约已不属于本进程", {String("sn", sn)});
      Finish(sn, false);
      return;
    }
    {
      std::lock_guard lock(mu_);
      auto& d = *devices_.at(sn);
      if (!d.again) {
        d.done = true;
        ended_.notify_all();
        return;
      }
      d.again = false;
    }
    // Calls appended after the stream ended: the append took the lease again for this process, unless
    // another process was quicker.
    if (auto ours = repositories::TakeDeviceLease(sn, token_, options_.lease); ours && !*ours) {
      Finish(sn, false);
      return;
    }
    pending = true;
  }
  Finish(sn, true);
}

// Runs one call; false when a stop cut it short (the entry stays pending for the next holder).
bool DeviceCallWorkers::Handle(const std::stop_token& stop, const std::string& sn,
                               const redisx::XMessage& msg) {
  auto task = jsonfields::Decode<domain::BatchDownloadFileTaskInfo>(Field(msg, "payload"));
  auto info = jsonfields::Decode<domain::CallFileTaskInfo>(Field(msg, "taskInfo"));
  std::string callId = redis::DeviceCallId(sn, msg.ID);
  if (!task || !info) {
    const Error err = !task ? Error("unmarshal payload error - " + task.error().message)
                            : Error("unmarshal taskInfo error - " + info.error().message);
    // With the batch known the call is recorded failed, or the batch would wait for it.
    if (info) RecordResult(info->MainTaskId, callId, -1, err.message);
    Ack(sn, msg.ID, err);
    return true;
  }
  auto mainId = domain::ObjectId::FromHex(info->MainTaskId);
  if (!mainId) {
    const Error err("unmarshal taskInfo error - " + mainId.error().message);
    RecordResult(info->MainTaskId, callId, -1, err.message);
    Ack(sn, msg.ID, err);
    return true;
  }
  auto waiting = repositories::BatchDownloadCallFileWaiting(info->MainTaskId, callId);
  if (waiting && !*waiting) {
    // Queued by an earlier version, which keyed its calls by the entry id alone.
    if (auto legacy = repositories::BatchDownloadCallFileWaiting(info->MainTaskId, msg.ID);
        legacy && *legacy) {
      callId = msg.ID;
      waiting = true;
    }
  }
  // Recorded before the last holder could acknowledge it: nothing left to do.
  if (waiting && !*waiting) {
    Ack(sn, msg.ID, std::nullopt);
    return true;
  }
  logger::Std().Printf("Processing task {}: {}\n", msg.ID, Fields(*task));
  auto requested = repositories::BatchDownloadCallFileRequested(info->MainTaskId, callId);
  const auto heartbeat = options_.HeartbeatTtl();
  const CallContext c{
      .task = *task,
      .mainId = *mainId,
      .stop = stop,
      .pollInterval = options_.pollInterval,
      .pollTimeout = options_.pollTimeout,
      .alreadyRequested = requested.value_or(false),
      .beat = [&sn, heartbeat] { (void)repositories::TouchDeviceCallHeartbeat(sn, heartbeat); },
      .onRequested =
          [&] {
            if (auto st = repositories::MarkBatchDownloadCallFileRequested(info->MainTaskId, callId); !st)
              logger::Log().Warn("记录召唤请求失败", {String("taskId", callId), Err(st.error())});
          },
  };
  auto st = RunDeviceCall(c);
  if (!st && st.error().Is(kCallStopped)) return false;
  RecordResult(info->MainTaskId, callId, st ? 1 : -1, st ? "" : st.error().message);
  Ack(sn, msg.ID, std::nullopt);
  return true;
}

Status DeviceCallWorkers::Append(const std::vector<domain::BatchDownloadFileTaskInfo>& list,
                                 const std::string& mainId) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const domain::BatchDownloadFileTaskInfo*>> byDevice;
  for (const auto& t : list) {
    auto& v = byDevice[t.Sn];
    if (v.empty()) order.push_back(t.Sn);
    v.push_back(&t);
  }
  const std::string taskInfo =
      boost::json::serialize(boost::json::value_from(domain::CallFileTaskInfo{mainId}));
  bool first = true;
  for (const auto& sn : order) {
    bool ours = false;
    for (const auto* t : byDevice[sn]) {
      auto r = repositories::AppendDeviceCall({.sn = sn,
                                               .mainId = mainId,
                                               .payload = boost::json::serialize(boost::json::value_from(*t)),
                                               .taskInfo = taskInfo,
                                               .call = *t,
                                               .token = token_,
                                               .lease = options_.lease,
                                               .heartbeat = options_.HeartbeatTtl()});
      if (!r) {
        logger::Log().Error("创建召唤VORRA文件任务队列失败", {Err(r.error())});
        return std::unexpected(r.error());
      }
      if (!r->queued) logger::Log().Info("召唤任务已在队列中，接续等待", {String("taskId", r->callId)});
      ours = ours || r->leaseOurs;
    }
    if (!ours) continue;
    // Spreads the devices' first platform requests (no longer once a stop was asked for).
    if (!first) SleepFor(stopping_.get_token(), options_.startGap);
    first = false;
    Start(sn);
  }
  return {};
}

bool DeviceCallWorkers::Stop(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  stopping_.request_stop();
  ticker_.request_stop();
  std::unique_lock lock(mu_);
  for (auto& [sn, d] : devices_) d->thread.request_stop();
  const bool all = ended_.wait_until(lock, deadline, [this] {
    return std::ranges::all_of(devices_, [](const auto& e) { return e.second->done; });
  });
  for (auto& [sn, d] : devices_) {
    if (d->done) {
      if (d->thread.joinable()) d->thread.join();  // its function has returned
      continue;
    }
    // Still in a platform request: it ends with the process, and its device is free for the others at once.
    (void)repositories::ReleaseDeviceLease(sn, token_);
  }
  lock.unlock();
  // A look at the leases in hand is short; the ticker takes no new device once the stop was asked for.
  if (ticker_.joinable()) ticker_.join();
  return all;
}

Status FailStalledCallFileTasks(const std::string& mainId,
                                const std::map<std::string, domain::BatchDownloadFileTaskInfo>& open) {
  std::map<std::string, bool> alive;
  for (const auto& [taskId, t] : open) {
    auto it = alive.find(t.Sn);
    if (it == alive.end()) {
      auto a = repositories::DeviceCallHeartbeatAlive(t.Sn);
      if (!a) return std::unexpected(a.error());
      it = alive.emplace(t.Sn, *a).first;
    }
    if (it->second) continue;
    RecordResult(mainId, taskId, -1, fmt::format("设备召唤任务无响应(sn={})", t.Sn));
  }
  return {};
}

}  // namespace jobs
