#pragma once
// The "task_ShutdownStatistics" task: fetch the day's shutdown list from the platform and compute and
// store the day's statistics. Runs on the task queue's worker; no progress record is kept.
#include <functional>

#include "domain/error.hpp"
#include "domain/task_shutdown_statistics.hpp"

namespace jobs {

// The handler registered with the task queue.
Status handleTaskShutdownStatistics(const domain::TaskShutdownStatistics& task);

// The task body; replaceable so the handler can be tested alone.
Status executeTaskShutdownStatisticsImpl(const domain::TaskShutdownStatistics& task);
inline std::function<Status(const domain::TaskShutdownStatistics&)> executeTaskShutdownStatistics =
    executeTaskShutdownStatisticsImpl;

}  // namespace jobs
