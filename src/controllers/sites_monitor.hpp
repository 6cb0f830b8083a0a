#pragma once
// The sites monitor endpoints of the /api group: monitor configurations and the per-site views.
#include "http/context.hpp"

namespace controllers {

// GET /sitesMonitor/manage/nameList
::Status GetSitesMonitorNameList(http::Context& c);
// GET /sitesMonitor/manage/config
::Status GetSitesMonitorAllConfig(http::Context& c);
// POST /sitesMonitor/manage/config
::Status CreateSitesMonitorConfig(http::Context& c);
// GET /sitesMonitor/manage/config/:name
::Status GetSitesMonitorConfig(http::Context& c);
// POST /sitesMonitor/manage/config/:name
::Status UpdateSitesMonitorConfig(http::Context& c);
// POST /sitesMonitor/manage/pageConfig/:name
::Status UpdateSitesMonitorPageConfig(http::Context& c);
// DELETE /sitesMonitor/manage/config/:name
::Status DeleteSitesMonitorConfig(http::Context& c);
// POST /sitesMonitor/site/infoList
::Status GetSiteInfoList(http::Context& c);
// GET /sitesMonitor/site/:site/info
::Status GetOneSiteInfo(http::Context& c);
// GET /sitesMonitor/site/:site/modeInfo
::Status GetOneSiteModeInfo(http::Context& c);
// GET /sitesMonitor/site/:site/powerFlow/:day
::Status GetOneSitePowerFlow(http::Context& c);
// GET /sitesMonitor/site/:site/alarmList
::Status GetOneSiteAlarmList(http::Context& c);

}  // namespace controllers
