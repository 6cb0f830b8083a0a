#pragma once
// The HTTP listener: one io_context per I/O thread, each serving its own connections start to end, so a
// request never crosses threads or takes a lock on its way through the frame. Handler chains that may
// block run on a bounded pool of threads and come back to their connection's thread to be answered.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "domain/error.hpp"
#include "http/router.hpp"

namespace http {

class HandlerPool;

struct ServerOptions {
  uint64_t bodyLimit = uint64_t{4} * 1024 * 1024;  // larger bodies are answered 413
  uint32_t headerLimit = 64 * 1024;                // larger headers are answered 431
  std::chrono::seconds readTimeout{60};            // a request (or an idle keep-alive) must arrive within
  std::chrono::seconds writeTimeout{60};           // each write of an answer must finish within
  unsigned ioThreads = 0;                          // 0: one per core
  unsigned handlerThreads = 64;
};

class Server {
 public:
  Server(std::shared_ptr<const App> app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (a name such as "localhost" is resolved; the first IPv4 address is preferred).
  Status Listen(const std::string& host, const std::string& port);
  // The bound port (useful with port "0").
  uint16_t Port() const { return port_; }
  // Serves until Stop; returns when the I/O threads end.
  void Run();
  // May be called from any thread; connections are cut where they stand.
  void Stop();
  // A graceful stop, from any thread but the I/O threads: stops accepting, closes connections that wait
  // between requests, lets the requests in hand (streamed answers too) finish, and waits up to `bound`
  // for the last connection to close before it Stops. False when connections were still open at the bound.
  bool Shutdown(std::chrono::steady_clock::duration bound);
  // Open HTTP connections (WebSocket connections excepted: they leave the frame once upgraded).
  size_t Connections() const;

  // The first I/O thread's context: the one that accepts connections.
  boost::asio::io_context& IoContext();

 private:
  struct Impl;
  std::shared_ptr<const App> app_;
  ServerOptions options_;
  std::unique_ptr<HandlerPool> handlers_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace http
