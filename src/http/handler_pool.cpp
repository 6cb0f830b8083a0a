#include "http/handler_pool.hpp"

namespace http {

namespace {

// At most this many threads stay awake without work: enough to take a steady flow of short tasks
// without a wake-up each, few enough not to take the machine's cores from the I/O threads.
constexpr unsigned kMaxSpinning = 1;
// How long an idle thread stays awake; the gap between requests under load is far shorter.
constexpr auto kSpinFor = std::chrono::microseconds(50);

}  // namespace

HandlerPool::HandlerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

void HandlerPool::Post(std::move_only_function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // Each spinning thread takes one task; any more need a sleeper.
    wake = queue_.size() > spinning_ && sleeping_ > 0;
  }
  if (wake) wake_.notify_one();
}

void HandlerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      task();
      task = nullptr;  // what the task holds is released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (spinning_ < kMaxSpinning) {
      ++spinning_;
      const auto until = std::chrono::steady_clock::now() + kSpinFor;
      lock.unlock();
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      lock.lock();
      --spinning_;
      if (!queue_.empty() || stopping_) continue;
    }
    ++sleeping_;
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --sleeping_;
  }
}

}  // namespace http
