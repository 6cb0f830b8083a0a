#pragma once
#include "http/router.hpp"

namespace routes {

// Registers the middleware and every route, in the order that matching relies on.
void SetupRoutes(http::App& app);

}  // namespace routes
