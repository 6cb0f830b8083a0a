#pragma once
// The browsers' global WebSocket channel: a registry of one client per session, kept alive by pings.
#include <chrono>
#include <string>
#include <vector>

#include "http/context.hpp"
#include "http/websocket.hpp"

namespace controllers {

// Pings every 30 s, a read deadline of 60 s moved on by every pong, 64 messages waiting at most.
using GlobalWebSocketOptions = http::WebSocketOptions;

// GET /ws/global/:id, upgraded to a WebSocket. The client's ID is the "sid" cookie, else a fresh UUID.
::Status GlobalWebSocket(http::Context& c);
// The same handler with other timings (tests).
http::Handler GlobalWebSocketWith(GlobalWebSocketOptions options);

// The IDs of the registered clients, in no defined order.
std::vector<std::string> GlobalWebSocketClientIDs();

// Queues a text message for the client registered under `id`; callable from any thread. Each client has
// one writer, which also sends the pings, so messages never overlap a ping. False when no such client is
// registered or its queue is full (the message is dropped: a client that does not read must not make the
// server hold ever more memory for it).
bool SendToGlobalClient(const std::string& id, std::string text);

}  // namespace controllers
