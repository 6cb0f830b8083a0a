/*
 * Lends hiredis connections to threads, one borrower at a time, and runs commands on them. Run,
 * RunAll and Warm get a Lease from acquire, which reuses an idle connection, dials a new one below
 * the cap, or waits on freed_. The Lease's destructor passes the connection to release, which
 * keeps or closes it and wakes one waiter. mu_ guards idle_ and open_; open_ counts idle, borrowed
 * and still-dialling connections alike. Dialling and commands run without that lock, so a slow
 * server does not hold up threads that only need the pool's state.
 */
#include "cache/redisx/pool.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <utility>

namespace redisx {

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(d.count() / 1000);
  // The remainder is given in microseconds: 3250 ms becomes 3 s and 250000 us.
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((d.count() % 1000) * 1000);
  return tv;
}

// An idle connection whose peer has closed (server restart, idle kill) shows EOF or an error on a
// non-blocking peek; one with unread bytes is out of step with its replies. Either is unusable.
bool LooksHealthy(const redisContext& c) {
  char byte = 0;
  const ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "nothing to read yet" passes. A result of 0 is EOF and 1 means a stray byte, and both
  // fail the test.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Error ContextError(const redisContext& c) {
  if (c.err == REDIS_ERR_EOF) return Error("EOF");
  // With a socket time-out set, an expired read or write fails with EAGAIN, which is reworded as a
  // time-out. errno must still be the one from the failed call, so nothing that may change it can
  // run before this.
  if (c.err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) return Error("i/o timeout");
  return Error(c.errstr);
}

// The pointers refer to the strings in argv, which must outlive the call that uses them. Lengths
// travel separately, so values may contain zero bytes.
std::vector<const char*> ArgPointers(std::span<const std::string> argv, std::vector<size_t>& lens) {
  std::vector<const char*> ptrs;
  ptrs.reserve(argv.size());
  lens.clear();
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  return ptrs;
}

Result<ReplyPtr> Command(redisContext& c, std::span<const std::string> argv) {
  std::vector<size_t> lens;
  auto ptrs = ArgPointers(argv, lens);
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(&c, static_cast<int>(ptrs.size()), ptrs.data(), lens.data())));
  // A null reply means that the connection failed. An error sent by Redis is a normal reply here,
  // and callers have to check its type.
  if (!reply) return std::unexpected(ContextError(c));
  return reply;
}

// A replica that was the primary until a fail-over answers writes with READONLY: the connection must go,
// so the next dial reaches the new primary (through the proxy or the address that now routes to it).
bool FromReplica(const redisReply& r) {
  return r.type == REDIS_REPLY_ERROR && std::string_view(r.str, r.len).starts_with("READONLY");
}

}  // namespace

// A checked-out connection; goes back to the pool (or is closed when marked broken) on destruction.
class Pool::Lease {
 public:
  Lease(Pool* pool, ContextPtr ctx) : pool_(pool), ctx_(std::move(ctx)) {}
  // Clearing the source's pool_ makes its destructor do nothing, so each connection is released
  // once.
  Lease(Lease&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)), ctx_(std::move(o.ctx_)), broken_(o.broken_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (pool_ != nullptr) pool_->release(std::move(ctx_), broken_);
  }
  redisContext& operator*() const { return *ctx_; }
  void MarkBroken() { broken_ = true; }

 private:
  Pool* pool_;
  ContextPtr ctx_;
  bool broken_ = false;
};

Result<ContextPtr> Pool::dial() const {
  ContextPtr c(redisConnectWithTimeout(opts_.host.c_str(), opts_.port, ToTimeval(opts_.dialTimeout)));
  const std::string where = "dial tcp " + opts_.host + ":" + std::to_string(opts_.port) + ": ";
  if (!c) return Fail(where + "cannot allocate redis context");
  if (c->err != 0) return Fail(where + c->errstr);
  redisEnableKeepAlive(c.get());
  // Set before AUTH and SELECT, so those two commands are bound by the I/O time-out as well.
  if (redisSetTimeout(c.get(), ToTimeval(opts_.ioTimeout)) != REDIS_OK) return Fail(where + c->errstr);

  std::vector<std::string> setup;
  if (!opts_.password.empty()) {
    // AUTH with a password alone logs in as Redis's default user; the three-part form names the
    // user.
    setup = opts_.username.empty() ? std::vector<std::string>{"AUTH", opts_.password}
                                   : std::vector<std::string>{"AUTH", opts_.username, opts_.password};
    auto r = Command(*c, setup);
    if (!r) return std::unexpected(r.error());
    if ((*r)->type == REDIS_REPLY_ERROR) return Fail((*r)->str);
  }
  // A new connection starts on database 0, so SELECT is needed only for another one.
  if (opts_.db != 0) {
    auto r = Command(*c, std::vector<std::string>{"SELECT", std::to_string(opts_.db)});
    if (!r) return std::unexpected(r.error());
    if ((*r)->type == REDIS_REPLY_ERROR) return Fail((*r)->str);
  }
  return c;
}

Result<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + opts_.waitTimeout;
  for (;;) {
    while (!idle_.empty()) {
      // The connection returned last is taken first.
      ContextPtr c = std::move(idle_.back());
      idle_.pop_back();
      if (LooksHealthy(*c)) return Lease(this, std::move(c));
      // A discarded connection gives up its slot. With open_ at 5 and two dead idle ones, open_
      // drops to 3 and the dial below brings it to 4.
      --open_;  // closed by the unique_ptr
    }
    if (open_ < opts_.maxOpen) break;
    // Being late is not enough to fail: if a connection or slot came free just as the wait ended,
    // the loop goes round and takes it.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= opts_.maxOpen)
      return Fail("redis: connection pool timeout");
  }
  // Counting the slot before unlocking keeps other threads from passing the cap while this one
  // dials.
  ++open_;  // reserve the slot, dial without holding the lock
  lock.unlock();
  auto c = dial();
  if (!c) {
    // Gives the reserved slot back and wakes a waiter, which may then try its own dial.
    release(nullptr, true);
    return std::unexpected(c.error());
  }
  return Lease(this, std::move(*c));
}

void Pool::release(ContextPtr ctx, bool broken) {
  {
    std::lock_guard lock(mu_);
    // A null ctx stands for a slot whose dial failed. A healthy connection keeps its count in
    // open_ when it goes idle.
    if (broken || !ctx || ctx->err != 0) {
      --open_;
      ctx.reset();
    } else {
      idle_.push_back(std::move(ctx));
    }
  }
  // Either outcome helps one waiter: an idle connection to take or a free slot to dial in.
  freed_.notify_one();
}

Result<ReplyPtr> Pool::Run(std::span<const std::string> argv, std::chrono::milliseconds blockFor) {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  redisContext& c = **lease;
  const bool longer = blockFor.count() > 0;
  // The client must wait longer than the server blocks: with 3 s of I/O time-out and a 5 s block,
  // the socket waits 8 s.
  if (longer && redisSetTimeout(&c, ToTimeval(opts_.ioTimeout + blockFor)) != REDIS_OK) {
    lease->MarkBroken();
    return std::unexpected(ContextError(c));
  }
  auto reply = Command(c, argv);
  if (!reply) {
    // After a time-out the reply may still arrive, and the next borrower would read it as its own.
    lease->MarkBroken();
    return std::unexpected(reply.error());
  }
  // The ordinary time-out is restored before the connection goes back. If that fails the
  // connection is dropped, but the reply is still good and is returned.
  if (longer && redisSetTimeout(&c, ToTimeval(opts_.ioTimeout)) != REDIS_OK) lease->MarkBroken();
  if (FromReplica(**reply)) lease->MarkBroken();
  if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(std::string((*reply)->str, (*reply)->len));
  return reply;
}

Status Pool::Warm(std::size_t n) {
  // Holding every lease until the end makes acquire open further connections instead of handing
  // out the same one again. All go idle on return, including those opened before a failure.
  std::vector<Lease> held;
  for (std::size_t i = 0; i < n; ++i) {
    auto l = acquire();
    if (!l) return std::unexpected(l.error());
    held.push_back(std::move(*l));
  }
  return {};
}

std::size_t Pool::OpenCount() {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Result<std::vector<ReplyPtr>> Pool::RunAll(std::span<const std::vector<std::string>> commands) {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  redisContext& c = **lease;
  std::vector<size_t> lens;
  for (const auto& argv : commands) {
    auto ptrs = ArgPointers(argv, lens);
    // This only adds to the output buffer; the first redisGetReply below sends the whole batch. On
    // failure the commands already buffered must not reach the next borrower, so the connection is
    // dropped.
    if (redisAppendCommandArgv(&c, static_cast<int>(ptrs.size()), ptrs.data(), lens.data()) != REDIS_OK) {
      lease->MarkBroken();
      return std::unexpected(ContextError(c));
    }
  }
  std::vector<ReplyPtr> replies;
  replies.reserve(commands.size());
  // One reply is read per command, so the connection is back in step when it is returned.
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(&c, &raw) != REDIS_OK || raw == nullptr) {
      lease->MarkBroken();
      return std::unexpected(ContextError(c));
    }
    replies.emplace_back(static_cast<redisReply*>(raw));
    // The remaining replies are still read, as the caller gets the full list; the connection is
    // closed afterwards.
    if (FromReplica(*replies.back())) lease->MarkBroken();
  }
  return replies;
}

}  // namespace redisx
