#pragma once
// The HTTP listener: Beast sessions on a shared io_context, handler chains on a bounded pool of threads so
// that handlers may block on stores and the platform without stalling any connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "domain/error.hpp"
#include "http/router.hpp"

namespace http {

struct ServerOptions {
  uint64_t bodyLimit = 4 * 1024 * 1024;   // larger bodies are answered 413
  uint32_t headerLimit = 64 * 1024;       // larger headers are answered 431
  std::chrono::seconds readTimeout{60};   // a request (or an idle keep-alive) must arrive within
  std::chrono::seconds writeTimeout{60};  // each write of an answer must finish within
  unsigned ioThreads = 0;                 // 0: one per core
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
  void Stop();

  boost::asio::io_context& IoContext() { return ioc_; }

 private:
  struct Impl;
  std::shared_ptr<const App> app_;
  ServerOptions options_;
  boost::asio::io_context ioc_;
  boost::asio::thread_pool handlers_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace http
