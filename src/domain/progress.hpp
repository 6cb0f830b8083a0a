#pragma once
// The "progress" values of the records that a background task works on.
#include <string_view>

namespace domain {

inline constexpr std::string_view ProgressPending = "pending";
inline constexpr std::string_view ProgressRunning = "running";
inline constexpr std::string_view ProgressComplete = "complete";
inline constexpr std::string_view ProgressError = "error";

}  // namespace domain
