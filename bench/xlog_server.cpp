// The device side of the server on its own: the xlog TCP server and the terminal and WebSocket routes under
// /api, without the stores and without the access check, so that the terminal can be measured without a
// login. Settings as the server reads them (XLOG_AES_KEY, XLOG_AES_IV, XLOG_PORT, APP_PORT, APP_ENV).
#include <cstdio>
#include <memory>

#include "config/config.hpp"
#include "controllers/websocket.hpp"
#include "controllers/xlog.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "networkEvents/network_events.hpp"

int main() {
  if (auto s = logger::Init(config::Get("APP_ENV")); !s) return 1;
  if (auto s = networkEvents::InitEvio(); !s) {
    logger::Log().Error("networkEvents init failed.", {logger::Err(s.error())});
    logger::Sync();
    return 1;
  }
  auto app = std::make_shared<http::App>();
  http::Group api = app->Group("/api");
  api.Get("/ws/global/:id", controllers::GlobalWebSocket);
  controllers::RegisterXlogRoutes(api);
  app->Get(
      "/ping", [](http::Context& c) { return c.SendString("pong"); }, http::RunOn::IoThread);
  http::Server server(app);
  if (auto s = server.Listen("127.0.0.1", config::Get("APP_PORT")); !s) {
    logger::Log().Error("Port listening failed.", {logger::Err(s.error())});
    logger::Sync();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  server.Run();
}
