// vorra-toolbox: the start-up sequence. The order is fixed; later steps rely on earlier ones.
#include <cstdlib>
#include <memory>

#include "config/config.hpp"
#include "database/database.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "routes/routes.hpp"

namespace {

[[noreturn]] void Exit(int status) {
  logger::Sync();
  std::exit(status);
}

}  // namespace

int main() {
  auto cfg = config::LoadConfig();
  if (!cfg) {
    logger::Stderr().Println(cfg.error().message);
    return 1;
  }
  if (auto s = logger::Init(cfg->AppEnv); !s) {
    logger::Stderr().Println(s.error().message);
    return 1;
  }

  if (auto s = database::Init(*cfg); !s) {
    logger::Log().Error("database init failed.", {logger::Err(s.error())});
    Exit(1);
  }

  // Redis, the object store, the platform client, the schedule, the task queue and the identity-service
  // client take their places here, in this order.

  auto app = std::make_shared<http::App>();
  routes::SetupRoutes(*app);

  // The device TCP server starts here, then the platform login.

  http::Server server(app);
  if (auto s = server.Listen("localhost", cfg->AppPort); !s) {
    logger::Log().Error("Port listening failed.", {logger::Err(s.error())});
    Exit(1);
  }
  server.Run();
  Exit(0);
}
