#pragma once
// The "task_SiteAnalysis" task: fetch the site's logs for the record's days, copy every MQTT log into the
// record's raw log table, build the timeline and the runtime series, and move the record's progress
// "running" -> "complete" / "error". Runs on the task queue's worker.
#include <chrono>
#include <functional>
#include <thread>

#include "domain/error.hpp"
#include "domain/object_id.hpp"
#include "domain/task_site_analysis.hpp"

namespace jobs {

// Queues the record's task; when the queue refuses it, the failure is logged and the record is marked
// "error" at once, so that it does not wait as "pending" for a task that will never run. Answers whether
// the task was queued. The manual saves and the automatic analyses of shutdown statistics both use it.
bool QueueSiteAnalysis(const domain::TaskSiteAnalysis& task, const domain::ObjectId& id);

// The handler registered with the task queue.
Status handleTaskSiteAnalysis(const domain::TaskSiteAnalysis& task);

// The analysis itself; replaceable so the handler's progress moves can be tested alone.
Status executeTaskSiteAnalysisImpl(const domain::TaskSiteAnalysis& task);
inline std::function<Status(const domain::TaskSiteAnalysis&)> executeTaskSiteAnalysis =
    executeTaskSiteAnalysisImpl;

// The pause after each event/alarm query, to spare the platform. Tests record instead of waiting.
inline constexpr std::chrono::seconds kEventAlarmPause{1};
inline std::function<void(std::chrono::milliseconds)> siteAnalysisSleepFor = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

}  // namespace jobs
