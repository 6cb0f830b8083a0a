#include "services/sites_monitor.hpp"

#include "repositories/sites_monitor_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"

namespace services {

namespace {

// The page of the single-site base information view.
constexpr uint64_t kOneSitePageSize = 10;
constexpr uint64_t kOneSitePageNum = 1;

}  // namespace

Result<std::optional<std::vector<std::string>>> SitesMonitorNameList() {
  return repositories::GetSiteMonitorNameList();
}

Result<std::optional<std::vector<domain::SitesMonitorConfig>>> SitesMonitorAllConfig() {
  return repositories::GetSiteMonitorConfig();
}

Result<std::optional<domain::SitesMonitorConfig>> SitesMonitorConfig(const std::string& name) {
  auto found = repositories::GetOneSiteMonitorConfig(name);
  if (!found) return std::unexpected(found.error());
  // Names are not unique in the store (a rename can land on a taken name); an ambiguous name is
  // answered like a missing one.
  if (found->size() != 1) return std::nullopt;
  return std::move(found->front());
}

Status CreateSitesMonitorConfig(const domain::SitesMonitorConfig& config) {
  return repositories::InsertSiteMonitorConfig(config);
}

Status UpdateSitesMonitorConfig(const std::string& name, const domain::SitesMonitorConfig& config) {
  return repositories::UpdateSiteMonitorConfig(name, config);
}

Status UpdateSitesMonitorPageConfig(const std::string& name, const domain::MonitorPageConfig& page) {
  return repositories::UpdateSiteMonitorPageConfig(name, page);
}

Status DeleteSitesMonitorConfig(const std::string& name) {
  return repositories::DeleteSiteMonitorConfig(name);
}

Result<domain::VorraResponse<std::vector<dto::SiteBaseInfo>>> SiteInfoList(
    const domain::SiteBaseInfoPara& para) {
  return repositories::QuerySiteBaseInfoList(para.siteList, para.pageSize, para.pageNum);
}

Result<domain::VorraResponse<std::vector<dto::SiteBaseInfo>>> OneSiteInfo(const std::string& site) {
  return repositories::QuerySiteBaseInfoList({site}, kOneSitePageSize, kOneSitePageNum);
}

Result<domain::VorraResponse<dto::SiteModeInfo>> OneSiteModeInfo(const std::string& site) {
  return repositories::QuerySiteModeInfo(site);
}

Result<domain::VorraResponseA<dto::SitePowerFlow>> OneSitePowerFlow(const std::string& site,
                                                                    std::chrono::sys_days day) {
  return repositories::QuerySitePowerFlow(site, std::chrono::sys_seconds(day));
}

Result<domain::VorraPageResponse<std::vector<dto::SiteAlarmList>>> OneSiteAlarmList(const std::string& site) {
  return repositories::QuerySiteAlarmList(site);
}

}  // namespace services
