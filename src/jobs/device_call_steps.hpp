#pragma once
// The steps of one device file call: ask the platform to have the device upload the file (an EMS log or
// the fault recordings of a time range), poll until it is there, download it, store it and record its
// object name in the batch's record. The worker that runs them is in device_call.cpp.
#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "domain/device_call.hpp"
#include "domain/error.hpp"
#include "domain/object_id.hpp"

namespace jobs {

inline constexpr int maxCount = 3;

inline const std::map<std::string, int64_t, std::less<>> mapEmsLogType = {
    {"EmsRunLog", 4}, {"EmsBattLog", 7}, {"EmsMonitorLog", 9},
    {"Ems4gLog", 10}, {"EmsAwsLog", 11}, {"EmsMainLog", 12}};

// The code of errors that mean "a stop was asked for": nothing was recorded and the call is left as it is.
inline constexpr std::string_view kCallStopped = "jobs.call_stopped";

struct CallContext {
  const domain::BatchDownloadFileTaskInfo& task;
  domain::ObjectId mainId;
  std::stop_token stop;
  std::chrono::milliseconds pollInterval;
  std::chrono::milliseconds pollTimeout;
  bool alreadyRequested = false;      // a worker before this one asked the platform: poll only
  std::function<void()> beat;         // renews the device's heartbeat; runs before every platform request
  std::function<void()> onRequested;  // the platform took the request
};

// Runs the call to its end: success, the failure to record (its message the reason), or an error coded
// kCallStopped when a stop cut it short.
Status RunDeviceCall(const CallContext& c);

// The base name of a file URL (trailing slashes ignored; "" for "." or "/").
std::string UrlBaseName(std::string_view url);

}  // namespace jobs
