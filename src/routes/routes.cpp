#include "routes/routes.hpp"

#include "controllers/auth.hpp"
#include "controllers/auto_update.hpp"
#include "controllers/background_task.hpp"
#include "controllers/batch_download.hpp"
#include "controllers/console.hpp"
#include "controllers/ops.hpp"
#include "controllers/probe.hpp"
#include "controllers/shutdown_statistics.hpp"
#include "controllers/site_analysis.hpp"
#include "controllers/sites_monitor.hpp"
#include "controllers/swagger.hpp"
#include "controllers/websocket.hpp"
#include "controllers/xlog.hpp"
#include "middleware/auth.hpp"
#include "middleware/request_log.hpp"
#include "routes/openapi.hpp"

namespace routes {

namespace {

// The public authentication routes: registered on the application, before the /api group's check.
void authRoutes(http::App& app) {
  app.Post("/api/auth/login", controllers::Login);
  app.Get("/api/auth/session", controllers::GetSession);
  app.Post("/api/auth/refresh", controllers::RefreshToken);
  app.Get("/api/auth/config", controllers::GetSigninConfig, http::RunOn::IoThread);
}

// Routes of the /api group, in this order: logout, WebSocket, shutdown statistics, shutdown management,
// sites monitor, site analysis, batch download, background tasks, auto-update configuration, xlog.
void apiRoutes(http::Group& api, const Options& options) {
  api.Post("/auth/logout", controllers::Logout);
  api.Get("/ws/global/:id", controllers::GlobalWebSocket);
  // shutdown statistics and shutdown management
  api.Get("/dashboard/shutdownStatistics/date", controllers::GetShutdownStatisticsDate);
  api.Get("/dashboard/shutdownStatistics", controllers::GetShutdownStatistics);
  api.Get("/shutdownManage/date", controllers::GetShutdownManageDate);
  api.Get("/shutdownManage/infoMap", controllers::GetShutdownInfoMap);
  // sites monitor
  api.Get("/sitesMonitor/manage/nameList", controllers::GetSitesMonitorNameList);
  api.Get("/sitesMonitor/manage/config/:name", controllers::GetSitesMonitorConfig);
  api.Post("/sitesMonitor/manage/config/:name", controllers::UpdateSitesMonitorConfig);
  api.Post("/sitesMonitor/manage/pageConfig/:name", controllers::UpdateSitesMonitorPageConfig);
  api.Delete("/sitesMonitor/manage/config/:name", controllers::DeleteSitesMonitorConfig);
  api.Get("/sitesMonitor/manage/config", controllers::GetSitesMonitorAllConfig);
  api.Post("/sitesMonitor/manage/config", controllers::CreateSitesMonitorConfig);
  api.Post("/sitesMonitor/site/infoList", controllers::GetSiteInfoList);
  api.Get("/sitesMonitor/site/:site/info", controllers::GetOneSiteInfo);
  api.Get("/sitesMonitor/site/:site/modeInfo", controllers::GetOneSiteModeInfo);
  api.Get("/sitesMonitor/site/:site/powerFlow/:day", controllers::GetOneSitePowerFlow);
  api.Get("/sitesMonitor/site/:site/alarmList", controllers::GetOneSiteAlarmList);
  // site analysis
  api.Get("/sitesAnalysis/manage/analysisList", controllers::GetSitesAnalysisList);
  api.Post("/sitesAnalysis/manage/config", controllers::CreateSitesAnalysis);
  api.Get("/sitesAnalysis/manage/config/:id", controllers::GetOneSiteAnalysisConfig);
  api.Post("/sitesAnalysis/manage/config/:id", controllers::UpdateOneSiteAnalysisConfig);
  api.Post("/sitesAnalysis/manage/description/:id", controllers::UpdateOneSiteAnalysisDescription);
  api.Delete("/sitesAnalysis/manage/config/:id", controllers::DeleteOneSiteAnalysis);
  api.Get("/sitesAnalysis/data/:id", controllers::GetOneSiteAnalysisData);
  // batch download
  api.Get("/batchDownload/manage/list", controllers::GetBatchDownloadList);
  api.Post("/batchDownload/manage/config", controllers::CreateBatchDownload);
  api.Post("/batchDownload/manage/description/:id", controllers::UpdateBatchDownloadDescription);
  api.Delete("/batchDownload/manage/config/:id", controllers::DeleteBatchDownload);
  api.Get("/batchDownload/data/:id", controllers::GetBatchDownloadData);
  api.Get("/batchDownload/manage/path", controllers::GetBatchDownloadPath);
  api.Get("/batchDownload/manage/fileTree", controllers::GetBatchDownloadFileTree);
  api.Get("/batchDownload/manage/fileDownload", controllers::GetBatchDownloadFileDownload);
  // background tasks
  api.Get("/backgroundTask/info", controllers::GetBackgroundTaskList);
  // auto-update configuration
  controllers::RegisterAutoUpdateRoutes(api);
  // xlog
  controllers::RegisterXlogRoutes(api, options.deviceDirectory ? http::RunOn::Pool : http::RunOn::IoThread);
}

}  // namespace

void SetupRoutes(http::App& app, const Options& options) {
  using http::RunOn;
  app.Use(middleware::RequestLog, RunOn::IoThread);
  // The viewer is registered twice: here, before everything else, and again at the end; the first serves.
  app.Get("/swagger/*", controllers::SwaggerViewer(OpenApiJson()), RunOn::IoThread);
  authRoutes(app);
  // The access check only computes (a cached signature check), so it may run on the I/O thread.
  http::Group api = app.Group("/api", middleware::AuthMiddleware({}), RunOn::IoThread);
  apiRoutes(api, options);
  app.Get("/swagger/*", controllers::SwaggerViewer(OpenApiJson()), RunOn::IoThread);
  // The operator console's files: small local reads.
  app.Get("/console/*", controllers::ConsoleFiles, RunOn::IoThread);
  app.Get("/ping", controllers::Ping, RunOn::IoThread);
  // The operator's probes and metrics: public, outside /api. Readiness and metrics call the stores.
  app.Get("/healthz", controllers::Healthz, RunOn::IoThread);
  app.Get("/readyz", controllers::Readyz);
  app.Get("/metrics", controllers::Metrics);
}

}  // namespace routes
