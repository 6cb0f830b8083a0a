#pragma once
// The process's daily schedule. Each entry only announces its run with one line on the standard-error
// line logger; the periodic work of the features is started elsewhere.
#include <functional>
#include <memory>
#include <string_view>

#include "scheduler/cron.hpp"

namespace scheduler {

// Whether this process runs one entry's run (`entry` a fixed name, `scheduled` the instant it was due):
// with several instances on one schedule, the one that claims the run first. No claim: every run.
using Claim = std::function<bool(std::string_view entry, Clock::time_point scheduled)>;

// Builds the schedule in the local time zone, starts it and logs the next run of every entry ("cron
// entries", Debug). Keep the result alive: the schedule runs as long as it exists.
[[nodiscard]] std::unique_ptr<Cron> Init(const Claim& claim = {});

}  // namespace scheduler
