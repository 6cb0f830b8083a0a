#pragma once
// The process's daily schedule. Each entry only announces its run with one line on the standard-error
// line logger; the periodic work of the features is started elsewhere.
#include <memory>

#include "scheduler/cron.hpp"

namespace scheduler {

// Builds the schedule in the local time zone, starts it and logs the next run of every entry ("cron
// entries", Debug). Keep the result alive: the schedule runs as long as it exists.
[[nodiscard]] std::unique_ptr<Cron> Init();

}  // namespace scheduler
