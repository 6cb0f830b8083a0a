#pragma once
// The "task_BatchDownload" task: for every site and UTC day of the record's period, fetch what the options
// ask for, write each result as a file into the object store and record its name; hand the EMS log and
// fault recording calls to the device call queue and wait for them; then set the record's progress.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "domain/device_call.hpp"
#include "domain/error.hpp"
#include "domain/task_batch_download.hpp"
#include "jobs/batch_download_types.hpp"

namespace jobs {

struct DaySlice {
  std::chrono::sys_seconds start;
  std::chrono::sys_seconds end;
  std::string day;
};

// Whole UTC days from `start` (a day's 00:00:00) to `end` (inclusive).
std::vector<DaySlice> DaySlices(std::chrono::sys_seconds start, std::chrono::sys_seconds end);

// A stop asked for while the task collects its sites (at each slot's next platform query) or waits for its
// device calls ends it with an error coded taskQueue::kInterrupted, leaving the record as it is: the next
// run collects again, takes the calls over and waits on.
Status handleTaskBatchDownload(const domain::TaskBatchDownload& task, const std::stop_token& stop = {});

// The collection run: the failure reasons of device calls, or the error that ended it.
Result<std::vector<std::string>> executeTaskBatchDownload(const domain::TaskBatchDownload& task,
                                                          const std::stop_token& stop = {});

// Appends one fault recording call for the device with the recordings inside [start, end].
Status requestCallFaultRecord(std::vector<domain::BatchDownloadFileTaskInfo>& list, int64_t devType,
                              const std::string& sn, std::chrono::sys_seconds start,
                              std::chrono::sys_seconds end);

// Hands the calls to the device call queue (main installs the process's DeviceCallWorkers::Append; tests of
// the task alone replace it). A call the batch queued in an earlier run must be taken over, not queued again.
inline std::function<Status(const std::vector<domain::BatchDownloadFileTaskInfo>&, const std::string&)>
    CreateCallVorraFileTask =
        [](const std::vector<domain::BatchDownloadFileTaskInfo>&, const std::string&) -> Status {
  return Fail("device calls are not running");
};

// The pause between two looks at the open calls (main sets DEVICE_CALL_POLL_SECONDS); the stop is looked
// at every second whatever the pause.
inline std::chrono::milliseconds batchDownloadWaitInterval = std::chrono::seconds(60);

// How many sites one batch download collects at once (main sets BATCH_SITE_CONCURRENCY). Each site's steps
// run in their order on one slot, and the lines it prints are held until the sites listed before it have
// printed; 1 collects the sites one after another.
inline int batchSiteConcurrency = 4;

// Update-log entries of a site.
Result<std::vector<BatchDownloadSystemUpdateLogInfo>> SystemUpdateEntries(const std::string& sn);
Result<std::vector<BatchDownloadMirelUpdateLogInfo>> MirelUpdateEntries(const std::string& sn);

}  // namespace jobs
