// Publish and subscribe.
#include <poll.h>

#include <algorithm>

#include "cache/redisx/client.hpp"
#include "cache/redisx/subscription.hpp"
#include "logger/logger.hpp"

namespace redisx {

namespace {

constexpr std::chrono::milliseconds kPoll{200};  // how soon a stop is seen while nothing arrives

// The reader hands out replies as void*, so ReplyPtr's typed deleter does not fit.
struct RawReplyDeleter {
  void operator()(void* r) const noexcept { freeReplyObject(r); }
};

}  // namespace

Result<int64_t> Publish(std::string_view channel, std::string_view message) {
  auto r = detail::Run({"PUBLISH", channel, message});
  if (!r) return std::unexpected(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) return std::unexpected(detail::UnexpectedReply(**r));
  return (*r)->integer;
}

Subscription::Subscription(std::vector<std::string> channels, Handler handler)
    : channels_(std::move(channels)), handler_(std::move(handler)) {
  // Started in the body, when all members are already constructed, since run uses them at once.
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

Subscription::~Subscription() {
  // The thread is stopped and joined before the members that it uses are destroyed.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool Subscription::WaitSubscribed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is tested first, so a subscription already confirmed returns at once.
  return changed_.wait_for(lock, timeout, [this] { return subscribed_; });
}

void Subscription::setSubscribed(bool on) {
  {
    std::lock_guard lock(mu_);
    subscribed_ = on;
  }
  changed_.notify_all();
}

void Subscription::run(const std::stop_token& stop) {
  auto pause = std::chrono::milliseconds(50);
  while (!stop.stop_requested()) {
    auto s = listen(stop);
    // However listen ended, the state is cleared before the pause, so WaitSubscribed waits for the
    // next confirmation.
    setSubscribed(false);
    if (stop.stop_requested()) break;
    logger::Log().Warn("redis subscriber lost its connection: dialling again",
                       {logger::Err(s ? Error("closed") : s.error())});
    std::unique_lock lock(mu_);
    // The predicate is never true, so a notification does not cut the pause short; only a stop
    // request or the time-out ends it.
    changed_.wait_for(lock, stop, pause, [] { return false; });
    // The pauses run 50, 100, 200, 400, 800 and then 1000 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

Status Subscription::listen(const std::stop_token& stop) {
  auto ctx = detail::Client().Dial();
  if (!ctx) return std::unexpected(ctx.error());
  redisContext& c = **ctx;
  std::vector<const char*> argv{"SUBSCRIBE"};
  // 9 is the length of "SUBSCRIBE"; lens must stay parallel to argv.
  std::vector<size_t> lens{9};
  for (const auto& ch : channels_) {
    argv.push_back(ch.data());
    lens.push_back(ch.size());
  }
  if (redisAppendCommandArgv(&c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
    return Fail(c.errstr);
  int done = 0;
  // One write may send only part of the buffer, so it repeats until hiredis reports it empty.
  do {
    if (redisBufferWrite(&c, &done) != REDIS_OK) return Fail(c.errstr);
  } while (done == 0);
  std::size_t confirmed = 0;
  while (!stop.stop_requested()) {
    void* raw = nullptr;
    // Buffered replies are taken before polling. One read can bring in several messages, and the
    // later ones would otherwise sit there until the socket had new data.
    if (redisGetReplyFromReader(&c, &raw) != REDIS_OK) return Fail(c.errstr);
    if (raw == nullptr) {
      pollfd p{c.fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(kPoll.count()));
      if (n < 0 && errno != EINTR) return Fail("poll failed");
      // Reading only after poll reports activity keeps a quiet channel from running into the
      // socket's read time-out. An interrupted or expired poll just goes round again and checks
      // the stop request.
      if (n > 0 && redisBufferRead(&c) != REDIS_OK) return Fail(c.err == REDIS_ERR_EOF ? "EOF" : c.errstr);
      continue;
    }
    std::unique_ptr<void, RawReplyDeleter> owned(raw);
    const auto* r = static_cast<const redisReply*>(raw);
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3) continue;
    const std::string kind = detail::Text(*r->element[0]);
    if (kind == "subscribe") {
      // Redis confirms each channel with its own reply, so three channels count as subscribed at
      // the third one.
      if (++confirmed == channels_.size()) setSubscribed(true);
    } else if (kind == "message") {
      // The handler runs on this thread: while it works, no further message is read and a stop has
      // to wait.
      handler_(detail::Text(*r->element[1]), detail::Text(*r->element[2]));
    }
  }
  return {};
}

}  // namespace redisx
