#pragma once
// Runs of the daily schedule across instances: each instance runs the same schedule, and the first to
// claim a run ("vorratoolbox:cron:<entry>:<scheduled instant in Unix seconds>", SET NX, kept a day) runs
// it; the others skip it.
#include <chrono>
#include <string_view>

#include "domain/error.hpp"

namespace redis {

inline constexpr std::string_view kCronPrefix = "vorratoolbox:cron:";

// True when this instance took the run; false when another one has it.
Result<bool> ClaimScheduledRun(std::string_view entry, std::chrono::system_clock::time_point scheduled,
                               std::string_view instanceID);

}  // namespace redis
