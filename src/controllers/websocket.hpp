#pragma once
// The browsers' global WebSocket channel: a registry of one client per session, kept alive by pings.
#include <chrono>
#include <string>
#include <vector>

#include "http/context.hpp"

namespace controllers {

struct GlobalWebSocketOptions {
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds readDeadline{60000};  // moved on by every pong
};

// GET /ws/global/:id, upgraded to a WebSocket. The client's ID is the "sid" cookie, else a fresh UUID.
::Status GlobalWebSocket(http::Context& c);
// The same handler with other timings (tests).
http::Handler GlobalWebSocketWith(GlobalWebSocketOptions options);

// The IDs of the registered clients, in no defined order.
std::vector<std::string> GlobalWebSocketClientIDs();

}  // namespace controllers
