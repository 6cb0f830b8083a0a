#pragma once
// Monitor configurations and the per-site views of a monitor page. The views hand back the platform's
// whole answer envelope, which the API passes on unchanged.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/sites_monitor.hpp"
#include "domain/vorra_response.hpp"
#include "dto/site.hpp"

namespace services {

Result<std::optional<std::vector<std::string>>> SitesMonitorNameList();
Result<std::optional<std::vector<domain::SitesMonitorConfig>>> SitesMonitorAllConfig();
// The configuration of that name when exactly one is stored; none (or an ambiguous name) gives nothing.
Result<std::optional<domain::SitesMonitorConfig>> SitesMonitorConfig(const std::string& name);
// Create and update are both upserts by name; update may rename through `config.name`.
Status CreateSitesMonitorConfig(const domain::SitesMonitorConfig& config);
Status UpdateSitesMonitorConfig(const std::string& name, const domain::SitesMonitorConfig& config);
Status UpdateSitesMonitorPageConfig(const std::string& name, const domain::MonitorPageConfig& page);
Status DeleteSitesMonitorConfig(const std::string& name);

Result<domain::VorraResponse<std::vector<dto::SiteBaseInfo>>> SiteInfoList(
    const domain::SiteBaseInfoPara& para);
Result<domain::VorraResponse<std::vector<dto::SiteBaseInfo>>> OneSiteInfo(const std::string& site);
Result<domain::VorraResponse<dto::SiteModeInfo>> OneSiteModeInfo(const std::string& site);
// `day` is 00:00:00 UTC of the day asked for.
Result<domain::VorraResponseA<dto::SitePowerFlow>> OneSitePowerFlow(const std::string& site,
                                                                    std::chrono::sys_days day);
Result<domain::VorraPageResponse<std::vector<dto::SiteAlarmList>>> OneSiteAlarmList(const std::string& site);

}  // namespace services
