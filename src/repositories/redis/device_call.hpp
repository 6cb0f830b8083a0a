#pragma once
// The device file call lists of a batch download: per call a hash, per batch a standby and a failed set
// ("vorratoolbox:batchDownload:callFile:<batch>:<taskId>", "...:<batch>:standby", "...:<batch>:failed").
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "jobs/batch_download_types.hpp"

namespace redis {

inline constexpr std::string_view kCallFilePrefix = "vorratoolbox:batchDownload:callFile:";
inline constexpr std::chrono::hours kCallFileExpiry{24 * 7};

using CallFileTasks = std::map<std::string, jobs::BatchDownloadFileTaskInfo>;

Status CreateCallFileTaskList(const std::string& mainId, const CallFileTasks& tasks);
Result<CallFileTasks> GetCallFileTaskStandbyList(const std::string& mainId);
Result<CallFileTasks> GetCallFileTaskFailedList(const std::string& mainId);
Status UpdateCallFileResult(const std::string& mainId, const std::string& taskId, int64_t result,
                            const std::string& reason);
void DeleteCallFileTaskList(const std::string& mainId);

// Liveness of a device's worker: refreshed on each poll and download, read by the batch task's wait.
inline constexpr std::string_view kCallFileHeartbeatPrefix = "vorratoolbox:CallVorraFileHeartbeat:";
Status TouchCallFileHeartbeat(const std::string& sn, std::chrono::seconds ttl);
Result<bool> CallFileHeartbeatAlive(const std::string& sn);

}  // namespace redis

namespace redis {
// Appends a call to a device stream. The stream id is the call's key in the batch's lists, which are shared
// by all devices, so ids are issued to be unique across the streams (two streams may otherwise both
// number an entry "<ms>-0").
Result<std::string> AppendDeviceCall(const std::string& stream,
                                     const std::vector<std::pair<std::string, std::string>>& values);

// The device streams that exist now ("vorratoolbox:CallVorraFile:<sn>"), by SCAN.
Result<std::vector<std::string>> ListDeviceCallStreams();
}  // namespace redis
