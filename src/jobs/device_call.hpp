#pragma once
// Device file calls: one Redis stream and one worker thread per device serial. A worker asks the platform
// to have the device upload a file, polls until the file is there, stores and records it, one call after
// another; devices run in parallel. The batch download task watches the call lists until all are done.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cache/redisx/redisx.hpp"
#include "domain/error.hpp"
#include "jobs/batch_download_types.hpp"

namespace jobs {

inline constexpr std::string_view streamNamePrefix = "vorratoolbox:CallVorraFile:";
inline constexpr std::string_view callGroupName = "task_queue";
inline constexpr std::string_view callConsumerID = "worker-taskQueue";
inline constexpr int maxCount = 3;

inline const std::map<std::string, int64_t, std::less<>> mapEmsLogType = {
    {"EmsRunLog", 4}, {"EmsBattLog", 7}, {"EmsMonitorLog", 9},
    {"Ems4gLog", 10}, {"EmsAwsLog", 11}, {"EmsMainLog", 12}};

// Seams for tests; production values as named.
inline std::chrono::milliseconds deviceCallPollInterval = std::chrono::seconds(60);
inline std::chrono::milliseconds deviceCallPollTimeout = std::chrono::seconds(1800);
inline std::chrono::milliseconds deviceCallReadBlock = redisx::kXReadGroupBlock;
inline std::chrono::milliseconds deviceWorkerStartGap = std::chrono::seconds(1);

// The heartbeat outlives the longest quiet stretch of a healthy worker: a poll interval plus the address
// queries and downloads of one check.
inline std::chrono::seconds deviceCallHeartbeatTtl = std::chrono::seconds(60 + 600);

// Queues the calls on their device streams, writes the call lists and starts the device workers.
Status CreateCallVorraFileTaskImpl(const std::vector<BatchDownloadFileTaskInfo>& list,
                                   const std::string& mainId);

// Starts the device's worker on a thread of its own unless one runs.
void startTaskQueueWorker(const std::string& sn);

// At start-up: a worker for every device stream that still holds messages (calls stranded by a restart).
void ResumeDeviceCallWorkers();
// The same for the given streams.
void ResumeDeviceCallWorkers(const std::vector<std::string>& streams);

// Fails the open calls of devices whose worker shows no sign of life.
Status FailStalledCallFileTasks(const std::string& mainId,
                                const std::map<std::string, BatchDownloadFileTaskInfo>& open);

// The base name of a file URL (trailing slashes ignored; "" for "." or "/").
std::string UrlBaseName(std::string_view url);

}  // namespace jobs
