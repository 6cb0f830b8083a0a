#pragma once
// A thread-safe pool of hiredis connections that grows on demand up to a cap.
//
// A command checks a connection out for its own duration only. A blocked XREADGROUP therefore holds one
// connection for up to its block time, and the pool opens another for whoever comes next instead of
// queueing behind it; the cap only guards against runaway growth. A connection that fails (I/O error,
// time-out, peer gone) is closed instead of being returned, and idle connections are checked before reuse,
// so the pool recovers by itself when Redis restarts.
#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "domain/error.hpp"

namespace redisx {

struct ContextDeleter {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct PoolOptions {
  std::string host = "localhost";
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
  std::size_t maxOpen = 1024;
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds ioTimeout{3000};    // read and write of one ordinary command
  std::chrono::milliseconds waitTimeout{4000};  // waiting for a free slot when the cap is reached
};

class Pool {
 public:
  explicit Pool(PoolOptions options) : opts_(std::move(options)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one command. Error replies become errors with Redis's text; a nil reply is returned as a reply
  // of type REDIS_REPLY_NIL. `blockFor` lengthens the read time-out of a blocking command.
  Result<ReplyPtr> Run(std::span<const std::string> argv,
                       std::chrono::milliseconds blockFor = std::chrono::milliseconds{0});

  // Sends the commands one after another on one connection and answers every reply, in order (MULTI ...
  // EXEC needs them on the same connection). Error replies are kept as replies, not turned into errors.
  Result<std::vector<ReplyPtr>> RunAll(std::span<const std::vector<std::string>> commands);

  // Opens `n` connections ahead of demand.
  Status Warm(std::size_t n);

  // A connection outside the pool, set up like the pool's (AUTH, SELECT): for a subscriber, which holds
  // its connection for as long as it listens.
  Result<ContextPtr> Dial() const { return dial(); }

  std::size_t OpenCount();
  std::size_t IdleCount();

 private:
  class Lease;
  Result<Lease> acquire();
  void release(ContextPtr ctx, bool broken);
  Result<ContextPtr> dial() const;

  PoolOptions opts_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<ContextPtr> idle_;
  std::size_t open_ = 0;
};

}  // namespace redisx
