#pragma once
#include "http/context.hpp"

namespace controllers {

// GET /ping: "pong".
::Status Ping(http::Context& c);

}  // namespace controllers
