#include "jobs/device_call.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "domain/object_id.hpp"
#include "jobs/batch_download_task.hpp"
#include "jobs/batch_download_writers.hpp"
#include "logger/logger.hpp"
#include "repositories/batch_download_facade.hpp"
#include "repositories/device_call_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace jobs {

namespace {

using logger::Err;
using logger::String;
using Clock = std::chrono::steady_clock;

// One per device serial, never removed, so a worker thread can hold a reference for its whole life. The
// mutex guards `running` and also orders the creator against the worker: the creator holds it from the
// group creation until the call lists are written, and a worker takes it before handling a message and
// around its end, so no call is handled before it is listed and no appended call is lost to a deleted stream.
struct TaskQueueMutex {
  std::mutex mu;
  bool running = false;
};

struct WorkerMap {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<TaskQueueMutex>> records;
};

WorkerMap& taskQueueMutex() {
  static WorkerMap m;
  return m;
}

TaskQueueMutex& Record(const std::string& sn) {
  auto& m = taskQueueMutex();
  std::unique_lock lock(m.mu);
  auto& rec = m.records[sn];
  if (!rec) rec = std::make_unique<TaskQueueMutex>();
  return *rec;
}

std::string StreamName(const std::string& sn) {
  return std::string(streamNamePrefix) + sn;
}

void StdOut(std::string_view line) {
  fmt::print(stdout, "{}", line);
  std::fflush(stdout);
}

void Touch(const std::string& sn) {
  (void)redis::TouchCallFileHeartbeat(sn, deviceCallHeartbeatTtl);
}

std::string Fields(const BatchDownloadFileTaskInfo& t) {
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

void ackTask(const std::string& sn, const std::string& taskId, bool success,
             const std::optional<Error>& err) {
  if (auto st = redisx::XAckDel(StreamName(sn), callGroupName, {taskId}); !st)
    logger::Std().Println("XAck error: " + st.error().message);
  if (!success) logger::Std().Println("Task queue execution failed, error: " + (err ? err->message : ""));
  if (err) logger::Log().Error("taskQueue ackTask error.", {Err(*err)});
}

void RecordResult(const std::string& mainId, const std::string& taskId, int64_t result,
                  const std::string& reason) {
  if (auto st = repositories::UpdateBatchDownloadCallFileResult(mainId, taskId, result, reason); !st)
    logger::Log().Error("UpdateCallFileResult error", {String("taskId", taskId), Err(st.error())});
}

// Polls `check` every interval until it reports done, fails, or the time-out passes. The first check
// runs one interval after the start.
template <class Check>
Result<bool> waitUntilDone(const std::string& sn, Check&& check) {
  const auto deadline = Clock::now() + deviceCallPollTimeout;
  auto next = Clock::now() + deviceCallPollInterval;
  for (;;) {
    if (next >= deadline) {
      std::this_thread::sleep_until(deadline);
      logger::Log().Debug("❌ 轮询超时");
      return Fail("召唤结果轮询超时");
    }
    std::this_thread::sleep_until(next);
    Touch(sn);
    auto done = check();
    if (!done) {
      logger::Log().Debug("❌ 轮询任务失败", {Err(done.error())});
      return done;
    }
    if (*done) {
      logger::Log().Debug("✅ 轮询任务完成");
      return true;
    }
    logger::Log().Debug("⏳ 任务轮询中...");
    next += deviceCallPollInterval;
  }
}

Result<int64_t> EmsLogCode(const std::string& logType) {
  auto it = mapEmsLogType.find(logType);
  if (it == mapEmsLogType.end()) {
    logger::Log().Error("logType不存在", {String("logType", logType)});
    return Fail(fmt::format("logType不存在，logType={}", logType));
  }
  return it->second;
}

Result<bool> EmsCheck(const BatchDownloadFileTaskInfo& t, const domain::ObjectId& mainId) {
  std::optional<domain::EmsLogRecordInfo> record;
  for (int i = 0; i < maxCount && !record; ++i) {
    StdOut(fmt::format("getEmsLogUrl SN-{} Date-{} Type-{}\n", t.Sn, t.Date, t.FileSupType));
    auto code = EmsLogCode(t.FileSupType);
    Result<domain::EmsLogRecordInfo> r =
        code ? repositories::QueryEmsLogCallRecord(t.Sn, t.Date, *code)
             : Result<domain::EmsLogRecordInfo>(std::unexpected(code.error()));
    if (!r) {
      if (code) logger::Log().Error("GetEmsLogUrl请求失败", {Err(r.error())});
      logger::Log().Error("getEmsLogUrl读取EMS日志地址失败");
      continue;
    }
    record = std::move(*r);
  }
  if (!record) return Fail("读取EMS日志地址请求失败");
  if (record->status == -1) {
    logger::Log().Error("EMS日志召唤失败");
    return Fail("EMS日志召唤失败");
  }
  if (record->status != 1) return false;

  std::optional<std::string> bytes;
  for (int i = 0; i < maxCount && !bytes; ++i) {
    auto body = repositories::QueryDownloadEmsLogFile(record->fileUrl);
    Touch(t.Sn);
    if (!body) {
      logger::Log().Error("EMS日志文件下载失败", {Err(body.error())});
      continue;
    }
    bytes = std::move(*body);
  }
  if (!bytes) return Fail(fmt::format("EMS日志文件下载失败，超过最大尝试次数：{}", maxCount));

  auto zone = timeutil::LoadZone("America/Los_Angeles");
  if (!zone) {
    logger::Log().Error("Ems日志LoadLocation设置失败",
                        {String("callTime", record->callTime), Err(zone.error())});
    return std::unexpected(zone.error());
  }
  auto callTime = timeutil::Parse(timeutil::kDateTimeLayout, record->callTime, *zone);
  if (!callTime) {
    logger::Log().Error("Ems日志CallTime解析失败",
                        {String("callTime", record->callTime), Err(callTime.error())});
    return std::unexpected(callTime.error());
  }
  auto [name, st] =
      SaveBatchDownloadEmsLog(t.Sn, *bytes, UrlBaseName(record->fileUrl), t.FileSupType, t.Date, *callTime);
  if (!st) {
    logger::Log().Error("Ems日志文件保存失败",
                        {logger::Int("devType", t.DevType), String("sn", t.Sn), Err(st.error())});
    return Fail("Ems日志文件保存失败");
  }
  if (auto r = repositories::InsertBatchDownloadPathEmsLogs(t.Sn, t.Date, t.FileSupType, name, mainId); !r) {
    logger::Log().Error("BatchDownload - EmsLog文件地址写入失败", {String("sn", t.Sn), String("date", t.Date),
                                                                   String("objName", name), Err(r.error())});
    return Fail("BatchDownload - EmsLog文件地址写入失败");
  }
  return true;
}

bool MatchesDevice(const domain::FaultRecordInfo& r, int64_t devType, const std::string& sn) {
  if (r.deviceType != devType) return false;
  switch (devType) {
    case 0:
    case 2:
      return r.cellixId && *r.cellixId == sn;
    case 1:
      return r.gatewayId == sn;
    case 3:
      return r.powerlinkId && *r.powerlinkId == sn;
    default:
      return false;
  }
}

Result<bool> FaultCheck(const BatchDownloadFileTaskInfo& t, const std::string& start, const std::string& end,
                        const domain::ObjectId& mainId) {
  std::optional<domain::FaultRecordInfo> record;
  for (int i = 0; i < maxCount && !record; ++i) {
    // The platform lists every call record; the device is picked out here.
    auto list = repositories::QueryFaultRecordCallRecordList();
    Error err;
    if (list) {
      for (const auto& r : *list)
        if (MatchesDevice(r, t.DevType, t.Sn)) {
          record = r;
          break;
        }
      if (record) break;
      err = Error(fmt::format("未找到召唤匹配记录(devType={},sn={},startTime={},endTime={})", t.DevType, t.Sn,
                              start, end));
    } else {
      err = list.error();
    }
    logger::Log().Error("getFaultRecordUrl读取故障录波地址失败", {Err(err)});
  }
  if (!record) return Fail("读取故障录波地址请求失败");
  const int64_t status = record->status.value_or(0);
  if (status == -1) {
    const std::string reason = record->faultReason.value_or("");
    logger::Log().Error("故障录波召唤失败", {String("reason", reason)});
    return Fail("故障录波召唤失败 - " + reason);
  }
  if (status != 2) return false;

  auto subs = repositories::QueryFaultRecordSubList(record->id);
  if (!subs) {
    logger::Log().Error("故障录波子记录查询失败", {Err(subs.error())});
    return std::unexpected(Error::WrapText("故障录波子记录查询失败 - " + subs.error().message, subs.error()));
  }
  for (const auto& sub : *subs) {
    bool stored = false;
    for (int i = 0; i < maxCount && !stored; ++i) {
      auto data = repositories::QueryDownloadFaultRecordData(record->id, sub.id);
      Touch(t.Sn);
      if (!data) {
        logger::Log().Error(
            "故障录波记录文件下载失败",
            {logger::Int("devType", t.DevType), String("sn", sub.gatewayId),
             logger::Int("faultId", sub.faultId), logger::Int("id", sub.id), Err(data.error())});
        continue;
      }
      auto [name, st] = SaveBatchDownloadFaultRecord(sub.gatewayId, data->second, sub.fileName + ".xls");
      if (!st) {
        logger::Log().Error(
            "故障录波记录文件保存失败",
            {logger::Int("devType", t.DevType), String("sn", sub.gatewayId),
             logger::Int("faultId", sub.faultId), logger::Int("id", sub.id), Err(st.error())});
        return Fail("故障录波记录文件保存失败");
      }
      if (auto r =
              repositories::InsertBatchDownloadPathFaultRecord(sub.gatewayId, sub.fileName, name, mainId);
          !r) {
        logger::Log().Error("BatchDownload - FaultRecord文件地址写入失败",
                            {String("sn", sub.gatewayId), String("fileName", sub.fileName),
                             String("objName", name), Err(r.error())});
        return Fail("BatchDownload - FaultRecord文件地址写入失败");
      }
      stored = true;
    }
    if (!stored) return Fail(fmt::format("故障录波记录文件下载失败，超过最大尝试次数：{}", maxCount));
  }
  return true;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find(sep, pos);
    parts.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) return parts;
    pos = at + 1;
  }
}

// Runs the call; an error that ended it early is returned for the acknowledgement (already recorded).
std::optional<Error> callVorraFile(const std::string& taskId, const std::string& mainHex,
                                   const domain::ObjectId& mainId, const BatchDownloadFileTaskInfo& t) {
  auto endEarly = [&](Error err) {
    RecordResult(mainHex, taskId, -1, err.message);
    return std::optional<Error>(std::move(err));
  };
  std::string reason;
  for (int count = 0; count < maxCount; ++count) {
    Result<bool> done = false;
    if (t.FileType == FileTypeEmsLog) {
      StdOut(fmt::format("callEmsLog SN-{} Date-{} Type-{}\n", t.Sn, t.Date, t.FileSupType));
      auto code = EmsLogCode(t.FileSupType);
      if (!code) return endEarly(Error("handle task CallEmsLog error - " + code.error().message));
      if (auto st = repositories::QueryCallEmsLog(t.Sn, t.Date, *code); !st) {
        logger::Log().Error("QueryCallEmsLog请求失败", {Err(st.error())});
        return endEarly(Error("handle task CallEmsLog error - " + st.error().message));
      }
      done = waitUntilDone(t.Sn, [&] { return EmsCheck(t, mainId); });
    } else if (t.FileType == FileTypeFaultRecord) {
      const auto range = Split(t.Date, ',');
      if (range.size() != 2)
        return endEarly(Error("handle task CallFaultRecord timeRange error - timeRange: " + t.Date));
      std::vector<int64_t> indexes;
      for (const auto& part : Split(t.FileSupType, ',')) {
        try {
          std::size_t used = 0;
          indexes.push_back(std::stoll(part, &used));
          if (used != part.size()) throw std::invalid_argument("trailing text");
        } catch (const std::exception&) {
          return endEarly(
              Error(fmt::format("handle task CallFaultRecord indexStrList error - indexStrList: {} - err: "
                                "strconv.Atoi: parsing \"{}\": invalid syntax",
                                t.FileSupType, part)));
        }
      }
      if (auto st = repositories::QueryCellFaultRecord(t.DevType, t.Sn, indexes); !st)
        return endEarly(Error("handle task CallFaultRecord error - err: " + st.error().message));
      done = waitUntilDone(t.Sn, [&] { return FaultCheck(t, range[0], range[1], mainId); });
    } else {
      logger::Std().Println("Unknown call file type: " + t.FileType);
      continue;
    }
    if (done && *done) {
      RecordResult(mainHex, taskId, 1, "");
      return std::nullopt;
    }
    if (!done) reason = done.error().message;
    logger::Log().Warn("Call VORRA file失败, 再次尝试", {String("count", std::to_string(count))});
  }
  RecordResult(mainHex, taskId, -1, reason);
  return std::nullopt;
}

template <class T>
Result<T> Decode(const std::string& text) {
  try {
    return boost::json::value_to<T>(boost::json::parse(text));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::string Field(const redisx::XMessage& m, const char* name) {
  auto it = m.Values.find(name);
  return it == m.Values.end() ? std::string() : it->second;
}

void handleTaskQueueMsg(const std::string& sn, const redisx::XMessage& msg) {
  auto task = Decode<BatchDownloadFileTaskInfo>(Field(msg, "payload"));
  auto info = Decode<CallFileTaskInfo>(Field(msg, "taskInfo"));
  if (!task || !info) {
    const Error err = !task ? Error("unmarshal payload error - " + task.error().message)
                            : Error("unmarshal taskInfo error - " + info.error().message);
    ackTask(sn, msg.ID, false, err);
    // With the batch known the call is recorded failed, or the batch would wait for it.
    if (info) RecordResult(info->MainTaskId, msg.ID, -1, err.message);
    return;
  }
  logger::Std().Printf("Processing task {}: {}\n", msg.ID, Fields(*task));
  auto mainId = domain::ObjectId::FromHex(info->MainTaskId);
  if (!mainId) {
    const Error err("unmarshal taskInfo error - " + mainId.error().message);
    ackTask(sn, msg.ID, false, err);
    RecordResult(info->MainTaskId, msg.ID, -1, err.message);
    return;
  }
  auto err = callVorraFile(msg.ID, info->MainTaskId, *mainId, *task);
  ackTask(sn, msg.ID, !err, err);
}

// True when the stream holds no message at all (the worker acknowledges and deletes each it handled).
bool StreamEmpty(const std::string& stream) {
  auto first = redisx::XRangeN(stream, "-", "+", 1);
  return first && first->empty();
}

void WorkerLoop(const std::string& sn, TaskQueueMutex& rec) {
  const std::string stream = StreamName(sn);
  Touch(sn);
  // Entries delivered before a restart and never acknowledged come first.
  bool pendingFirst = true;
  for (;;) {
    auto r = redisx::XReadGroup(callGroupName, callConsumerID, {{stream, pendingFirst ? "0" : ">"}}, 1,
                                deviceCallReadBlock);
    if (!r && !r.error().Is(redisx::kNil)) {
      logger::Std().Println("XReadGroup error: " + r.error().message);
      std::lock_guard lock(rec.mu);
      rec.running = false;
      return;
    }
    std::size_t handled = 0;
    if (r)
      for (const auto& s : *r)
        for (const auto& m : s.Messages) {
          logger::Std().Println("XReadGroup read message: " + MessageText(m));
          { std::lock_guard barrier(rec.mu); }  // the creator has listed the call by now
          handleTaskQueueMsg(sn, m);
          ++handled;
        }
    if (handled > 0) continue;
    if (pendingFirst) {
      pendingFirst = false;
      continue;
    }
    logger::Std().Println("未读取到新消息: " + sn);
    std::lock_guard lock(rec.mu);
    // A call appended since the read keeps the worker going; the stream goes only when it is empty.
    if (!StreamEmpty(stream)) continue;
    rec.running = false;
    (void)redisx::Del({stream});
    return;
  }
}

}  // namespace

std::string UrlBaseName(std::string_view url) {
  while (url.size() > 1 && url.ends_with('/')) url.remove_suffix(1);
  if (url.empty() || url == "/" || url == ".") return "";
  const auto slash = url.rfind('/');
  std::string_view base = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (base == "." || base.empty()) return "";
  return std::string(base);
}

void startTaskQueueWorker(const std::string& sn) {
  TaskQueueMutex& rec = Record(sn);
  std::lock_guard lock(rec.mu);
  if (rec.running) {
    logger::Log().Info("任务已在运行，跳过执行", {String("sn", sn)});
    return;
  }
  rec.running = true;
  // A worker lives until its stream is empty; its record is never freed, so detaching is safe.
  std::thread(WorkerLoop, sn, std::ref(rec)).detach();
}

Status CreateCallVorraFileTaskImpl(const std::vector<BatchDownloadFileTaskInfo>& list,
                                   const std::string& mainId) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const BatchDownloadFileTaskInfo*>> byDevice;
  for (const auto& t : list) {
    auto& v = byDevice[t.Sn];
    if (v.empty()) order.push_back(t.Sn);
    v.push_back(&t);
  }
  const std::string taskInfo = boost::json::serialize(boost::json::value_from(CallFileTaskInfo{mainId}));
  for (const auto& sn : order) {
    TaskQueueMutex& rec = Record(sn);
    std::lock_guard lock(rec.mu);
    const std::string stream = StreamName(sn);
    (void)redisx::XGroupCreate(stream, callGroupName, "0");
    std::map<std::string, BatchDownloadFileTaskInfo> tasks;
    for (const auto* t : byDevice[sn]) {
      auto id = redis::AppendDeviceCall(
          stream, redisx::FieldValues{{"payload", boost::json::serialize(boost::json::value_from(*t))},
                                      {"taskInfo", taskInfo}});
      if (!id) {
        logger::Log().Error("创建召唤VORRA文件任务队列失败", {Err(id.error())});
        return std::unexpected(id.error());
      }
      tasks.emplace(*id, *t);
    }
    if (auto st = repositories::CreateBatchDownloadCallFileTaskList(mainId, tasks); !st) {
      logger::Log().Error("插入召唤VORRA文件任务队列记录列表失败", {Err(st.error())});
      return st;
    }
    Touch(sn);
  }
  for (const auto& sn : order) {
    startTaskQueueWorker(sn);
    std::this_thread::sleep_for(deviceWorkerStartGap);
  }
  return {};
}

void ResumeDeviceCallWorkers() {
  auto streams = redis::ListDeviceCallStreams();
  if (!streams) {
    logger::Log().Error("恢复设备召唤任务失败", {Err(streams.error())});
    return;
  }
  ResumeDeviceCallWorkers(*streams);
}

void ResumeDeviceCallWorkers(const std::vector<std::string>& streams) {
  std::vector<std::string> serials;
  for (const auto& s : streams)
    if (!StreamEmpty(s)) serials.push_back(s.substr(streamNamePrefix.size()));
  if (serials.empty()) return;
  std::thread([serials = std::move(serials)] {
    for (const auto& sn : serials) {
      startTaskQueueWorker(sn);
      std::this_thread::sleep_for(deviceWorkerStartGap);
    }
  }).detach();
}

Status FailStalledCallFileTasks(const std::string& mainId,
                                const std::map<std::string, BatchDownloadFileTaskInfo>& open) {
  std::map<std::string, bool> alive;
  for (const auto& [taskId, t] : open) {
    auto it = alive.find(t.Sn);
    if (it == alive.end()) {
      auto a = redis::CallFileHeartbeatAlive(t.Sn);
      if (!a) return std::unexpected(a.error());
      it = alive.emplace(t.Sn, *a).first;
    }
    if (it->second) continue;
    RecordResult(mainId, taskId, -1, fmt::format("设备召唤任务无响应(sn={})", t.Sn));
  }
  return {};
}

}  // namespace jobs
