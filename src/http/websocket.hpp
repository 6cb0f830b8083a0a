#pragma once
// A server-side WebSocket connection: one reader, one writer (messages and pings go through its queue, as
// Beast allows one write at a time), a ping task and a read deadline that every pong moves on, all on the
// connection's strand. The feature above it is told of the open, each message and the close.
//
//   auto conn = http::WebSocketConnection::Start(std::move(stream), std::move(req), id, options, hooks, "");
//   conn->Send("text");   // any thread; false when its queue is full
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace http {

struct WebSocketOptions {
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds readDeadline{60000};  // moved on by every pong
  size_t maxQueued = 64;                          // messages waiting for the writer
};

// Message types as received: text or binary.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

class WebSocketConnection;

struct WebSocketHooks {
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> opened;  // after the handshake
  std::function<void(int messageType, std::string_view message)> received;
  std::function<void()> closed;  // after the reader's end
};

// Accepts the upgrade `req` on `stream` and runs the connection on its strand; `subprotocol`, when not
// empty, is named back to the client. The connection lives while its tasks run.
void StartWebSocket(beast::tcp_stream stream, Request req, std::string id, WebSocketOptions options,
                    WebSocketHooks hooks, std::string subprotocol);

// Queues a text message; any thread. False when the queue is full (the message is dropped: a client that
// does not read must not make the server hold ever more memory for it).
bool SendWebSocket(WebSocketConnection& conn, std::string text);

}  // namespace http
