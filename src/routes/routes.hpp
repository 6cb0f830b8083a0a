#pragma once
#include "http/router.hpp"

namespace routes {

struct Options {
  // Devices are listed from the shared device directory in Redis (several instances), not from memory:
  // the device list route then blocks and runs on the handler pool.
  bool deviceDirectory = false;
};

// Registers the middleware and every route, in the order that matching relies on.
void SetupRoutes(http::App& app, const Options& options = {});

}  // namespace routes
