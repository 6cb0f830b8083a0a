#pragma once
// A site's device logs over a time range: the MQTT communication log (one command type) and the
// event/alarm log. Both are day-window walks; the MQTT walk paces itself, the event/alarm pages retry.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/vorra_response.hpp"
#include "dto/platform_log.hpp"

namespace vorra_pro {

inline constexpr uint64_t kMqttTotalLimit = 100000;
inline constexpr std::chrono::seconds kMqttPagePause{1};
inline constexpr int kEventAlarmAttempts = 3;
inline constexpr std::chrono::seconds kEventAlarmRetryPause{5};

// Kinds of QueryEventOrAlarmListOnTimeRange; any other value asks for both.
inline constexpr int kEventKind = 1;
inline constexpr int kAlarmKind = 2;

Result<std::vector<dto::MqttLogItem>> QueryMqttLogListOnTimeRange(const std::string& sn,
                                                                  const std::string& cmdType,
                                                                  std::chrono::sys_seconds start,
                                                                  std::chrono::sys_seconds end);

Result<std::vector<dto::EventAlarmItem>> QueryEventOrAlarmListOnTimeRange(const std::string& sn,
                                                                          std::chrono::sys_seconds start,
                                                                          std::chrono::sys_seconds end,
                                                                          int kind);

// One MQTT request; each argument is sent only when given.
Result<domain::VorraPageResponse<std::vector<dto::MqttLogItem>>> queryMqttLog(
    const std::optional<std::string>& sn, const std::optional<std::string>& cmdTypes,
    std::optional<std::chrono::sys_seconds> start, std::optional<std::chrono::sys_seconds> end);

}  // namespace vorra_pro
