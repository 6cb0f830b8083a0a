/*
 * Claims a scheduled run with one Redis script call, so that of several instances asking for the
 * same entry and instant one gets true.
 */
#include "repositories/redis/schedule.hpp"

#include <fmt/format.h>

#include "cache/redisx/redisx.hpp"

namespace redis {

Result<bool> ClaimScheduledRun(std::string_view entry, std::chrono::system_clock::time_point scheduled,
                               std::string_view instanceID) {
  static constexpr std::string_view kClaim =
      "if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'EX', 86400) then return 1 end return 0";
  // Instances must pass the same planned instant, not their own clock reading, or each builds its
  // own key and takes the run.
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(scheduled.time_since_epoch()).count();
  auto took =
      redisx::EvalInt(kClaim, {fmt::format("{}{}:{}", kCronPrefix, entry, at)}, {std::string(instanceID)});
  if (!took) return std::unexpected(took.error());
  return *took == 1;
}

}  // namespace redis
