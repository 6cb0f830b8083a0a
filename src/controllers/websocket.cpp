#include "controllers/websocket.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "middleware/auth.hpp"

namespace controllers {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A client refers to its connection without owning it: the connection owns the client (through its
// hooks), so nothing keeps either alive once the connection's tasks have ended.
struct Client {
  std::string ID;
  std::weak_ptr<http::WebSocketConnection> Conn;
};

// The registry of connected clients by ID. It does not own them: a client lives with its connection's
// tasks, so a server that stops (and destroys its I/O contexts with the suspended coroutines) leaves
// only expired entries here, never a socket that outlives its context.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<Client>> clients;
};

Registry& Clients() {
  static Registry r;
  return r;
}

// Handlers offered every received message in order until one takes it; this server registers none.
using MessageHandler = std::function<bool(int messageType, std::string_view message)>;
const std::vector<MessageHandler>& Handlers() {
  static const std::vector<MessageHandler> handlers;
  return handlers;
}

void Register(const std::shared_ptr<Client>& c) {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  r.clients[c->ID] = c;
}

// Removes the entry only while it is still this client's: when a session opened a second connection, the
// end of the first must not unregister the second.
void Unregister(const std::shared_ptr<Client>& c) {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  auto it = r.clients.find(c->ID);
  if (it == r.clients.end()) return;
  auto current = it->second.lock();
  if (!current || current == c) r.clients.erase(it);
}

std::shared_ptr<Client> Find(const std::string& id) {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  auto it = r.clients.find(id);
  return it == r.clients.end() ? nullptr : it->second.lock();
}

std::string NewID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

http::Handler GlobalWebSocketWith(GlobalWebSocketOptions options) {
  return [options](http::Context& c) -> ::Status {
    if (!websocket::is_upgrade(c.Raw())) return std::unexpected(http::StatusError(426, "Upgrade Required"));
    std::string id = c.Cookies("sid");
    if (id.empty()) id = NewID();
    // The access token offered as a subprotocol (browsers cannot set Authorization on an upgrade) is
    // named back as the chosen one; the access check has verified it already.
    std::string subprotocol(middleware::WebSocketBearerProtocol(c.Raw()).value_or(""));
    c.Upgrade([id = std::move(id), options, subprotocol = std::move(subprotocol)](beast::tcp_stream stream,
                                                                                  http::Request req) {
      // Registered once open, unregistered at the end: both on the connection's strand.
      auto self = std::make_shared<std::shared_ptr<Client>>();
      http::WebSocketHooks hooks{
          .opened =
              [self, id](const std::shared_ptr<http::WebSocketConnection>& conn) {
                *self = std::make_shared<Client>(Client{id, conn});
                Register(*self);
              },
          .received =
              [](int type, std::string_view msg) {
                for (const auto& h : Handlers())
                  if (h(type, msg)) break;
              },
          .closed =
              [self] {
                if (*self) Unregister(*self);
              },
      };
      http::StartWebSocket(std::move(stream), std::move(req), id, options, std::move(hooks), subprotocol);
    });
    return {};
  };
}

::Status GlobalWebSocket(http::Context& c) {
  static const http::Handler handler = GlobalWebSocketWith({});
  return handler(c);
}

bool SendToGlobalClient(const std::string& id, std::string text) {
  auto client = Find(id);
  auto conn = client ? client->Conn.lock() : nullptr;
  return conn && http::SendWebSocket(*conn, std::move(text));
}

std::vector<std::string> GlobalWebSocketClientIDs() {
  auto& r = Clients();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  out.reserve(r.clients.size());
  for (const auto& [id, c] : r.clients)
    if (!c.expired()) out.push_back(id);
  return out;
}

}  // namespace controllers
