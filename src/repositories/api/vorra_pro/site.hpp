#pragma once
// Platform queries about sites as a whole: base information, inventory, work modes, power flow of a day,
// current alarms. Each answers the platform's whole envelope when its code is 200.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/vorra_response.hpp"
#include "dto/site.hpp"

namespace vorra_pro {

Result<domain::VorraResponse<std::vector<dto::SiteBaseInfo>>> QuerySiteBaseInfoList(
    const std::vector<std::string>& serials, uint64_t pageSize, uint64_t pageNum);

// Without a serial the whole inventory is paged.
Result<domain::VorraPageResponse<std::vector<dto::SiteInfo>>> QuerySiteInfoList(
    const std::optional<std::string>& serial, uint64_t pageSize, uint64_t pageNum);

Result<domain::VorraResponse<dto::SiteModeInfo>> QuerySiteModeInfo(const std::string& sn);

// `day` is any instant of the UTC day asked for.
Result<domain::VorraResponseA<dto::SitePowerFlow>> QuerySitePowerFlow(const std::string& sn,
                                                                      std::chrono::sys_seconds day);

Result<domain::VorraPageResponse<std::vector<dto::SiteAlarmList>>> QuerySiteAlarmList(const std::string& sn);

}  // namespace vorra_pro
