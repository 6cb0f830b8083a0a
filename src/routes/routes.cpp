#include "routes/routes.hpp"

#include "controllers/auth.hpp"
#include "controllers/probe.hpp"
#include "controllers/swagger.hpp"
#include "middleware/auth.hpp"
#include "middleware/request_log.hpp"

namespace routes {

namespace {

// The public authentication routes: registered on the application, before the /api group's check.
void authRoutes(http::App& app) {
  app.Post("/api/auth/login", controllers::Login);
  app.Get("/api/auth/session", controllers::GetSession);
  app.Post("/api/auth/refresh", controllers::RefreshToken);
}

// Routes of the /api group, in this order: logout, WebSocket, shutdown statistics, shutdown management,
// sites monitor, site analysis, batch download, background tasks, auto-update configuration, xlog.
void apiRoutes(http::Group& api) { api.Post("/auth/logout", controllers::Logout); }

}  // namespace

void SetupRoutes(http::App& app) {
  app.Use(middleware::RequestLog);
  // The viewer is registered twice: here, before everything else, and again at the end; the first serves.
  app.Get("/swagger/*", controllers::SwaggerViewer);
  authRoutes(app);
  http::Group api = app.Group("/api", middleware::AuthMiddleware({}));
  apiRoutes(api);
  app.Get("/swagger/*", controllers::SwaggerViewer);
  app.Get("/ping", controllers::Ping);
}

}  // namespace routes
