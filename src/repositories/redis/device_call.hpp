#pragma once
// The device file calls in Redis.
//
// Per batch: a hash per call ("vorratoolbox:batchDownload:callFile:<batch>:<callId>"), the waiting and the
// failed set ("...:<batch>:standby", "...:<batch>:failed") and the calls already queued by their content
// ("...:<batch>:calls", content -> call id), so that a rerun of the batch finds its calls instead of
// queuing them again. Everything of a batch expires a week after its last change.
//
// Per device: a stream of calls ("vorratoolbox:CallVorraFile:<sn>", group "task_queue"), a lease naming
// the one process whose worker reads it ("vorratoolbox:CallVorraFileLease:<sn>"), a heartbeat renewed before
// every platform request of its calls ("vorratoolbox:CallVorraFileHeartbeat:<sn>"), and the device in the
// set of devices with calls ("vorratoolbox:CallVorraFileActive"), which the sweep walks to adopt devices
// whose lease lapsed. Appending a call, ending a stream and recording a result are each one script.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cache/redisx/redisx.hpp"
#include "domain/device_call.hpp"
#include "domain/error.hpp"

namespace redis {

inline constexpr std::string_view kCallFilePrefix = "vorratoolbox:batchDownload:callFile:";
inline constexpr std::chrono::hours kCallFileExpiry{24 * 7};

using CallFileTasks = std::map<std::string, domain::BatchDownloadFileTaskInfo>;

// For tests and tools: writes the calls' hashes and names them in the waiting set (no stream).
Status CreateCallFileTaskList(const std::string& mainId, const CallFileTasks& tasks);
// The waiting calls. A member whose hash is gone is listed with Result -1 and the reason "...No Data".
Result<CallFileTasks> GetCallFileTaskStandbyList(const std::string& mainId);
Result<CallFileTasks> GetCallFileTaskFailedList(const std::string& mainId);
// Records the call's result if, and only if, it is still waiting (one script): a success deletes its
// hash after taking it out of the waiting set, a failure moves it to the failed set with its reason. A call
// no longer waiting is refused with an error, so a result is never recorded twice.
Status UpdateCallFileResult(const std::string& mainId, const std::string& taskId, int64_t result,
                            const std::string& reason);
// True while the call waits for its result.
Result<bool> CallFileWaiting(const std::string& mainId, const std::string& taskId);
// Notes that the platform was asked for the call, so that a worker taking it over polls instead of
// asking again; a call whose hash is gone is left alone.
Status MarkCallFileRequested(const std::string& mainId, const std::string& taskId);
Result<bool> CallFileRequested(const std::string& mainId, const std::string& taskId);
// Removes what is left of a finished batch: the failed calls, the sets and the content index.
void DeleteCallFileTaskList(const std::string& mainId);

inline constexpr std::string_view kCallFileHeartbeatPrefix = "vorratoolbox:CallVorraFileHeartbeat:";
Status TouchCallFileHeartbeat(const std::string& sn, std::chrono::seconds ttl);
Result<bool> CallFileHeartbeatAlive(const std::string& sn);

inline constexpr std::string_view kDeviceStreamPrefix = "vorratoolbox:CallVorraFile:";
inline constexpr std::string_view kDeviceLeasePrefix = "vorratoolbox:CallVorraFileLease:";
inline constexpr std::string_view kActiveDevices = "vorratoolbox:CallVorraFileActive";
inline constexpr std::string_view kDeviceCallGroup = "task_queue";
// Every holder of a device's lease reads its stream under this one name, so the next holder finds the
// entries the last one was given and did not finish among its own pending entries.
inline constexpr std::string_view kDeviceCallConsumer = "worker-taskQueue";

// The id of a call: the device and the id of its stream entry (unique within the batch).
std::string DeviceCallId(std::string_view sn, std::string_view entryId);

struct AppendedCall {
  std::string callId;
  bool queued = false;     // false: the batch had queued this call before, nothing was added
  bool leaseOurs = false;  // the device's lease is held by `token` after the append
};

struct DeviceCallAppend {
  std::string sn;
  std::string mainId;
  std::string payload;   // the call's JSON
  std::string taskInfo;  // the batch's JSON
  domain::BatchDownloadFileTaskInfo call;
  std::string token;  // the caller's lease token
  std::chrono::milliseconds lease;
  std::chrono::seconds heartbeat;
};

// One script: unless the batch already holds a call of the same content, creates the group, appends the
// entry, writes the call's hash and waiting-set member (with their expiry), adds the device to the active
// set and refreshes its heartbeat; then tries to take the device's lease for `token`.
Result<AppendedCall> AppendDeviceCall(const DeviceCallAppend& a);

// Reads the device's stream: its own pending entries from "0", new ones from ">". The nil error when
// nothing came within `block`.
Result<std::vector<redisx::XMessage>> ReadDeviceCalls(const std::string& sn, bool pending,
                                                      std::chrono::milliseconds block);
// Acknowledges and deletes one entry (one script).
Status AckDeviceCall(const std::string& sn, const std::string& entryId);

enum class StreamEnd { Ended, NotEmpty, NotOurs };
// One script: when the lease is `token`'s and the stream holds no entry, deletes the stream, takes the
// device out of the active set and releases the lease.
Result<StreamEnd> EndDeviceStream(const std::string& sn, const std::string& token);

// The lease: take (free or already ours), renew (only ours), release (only ours).
Result<bool> TakeDeviceLease(const std::string& sn, const std::string& token, std::chrono::milliseconds ttl);
Result<bool> RenewDeviceLease(const std::string& sn, const std::string& token, std::chrono::milliseconds ttl);
Status ReleaseDeviceLease(const std::string& sn, const std::string& token);

// The devices that have calls.
Result<std::vector<std::string>> ListActiveDevices();

}  // namespace redis
