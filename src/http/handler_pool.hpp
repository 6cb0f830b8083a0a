#pragma once
// The threads that run handler chains which may block. A task handed over while every thread sleeps costs
// a wake-up and two context switches, which on a small machine cost more than a short handler itself; so
// a thread that runs out of work first stays awake for a moment, and a task that such a thread will take
// wakes no one. A task is never left waiting behind a running one while a thread sleeps: handlers may
// block for as long as a store or the platform takes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class HandlerPool {
 public:
  explicit HandlerPool(unsigned threads);
  // Runs the tasks still queued, then joins the threads.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::move_only_function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::atomic<size_t> queued_{0};  // the queue's length, for a spinning thread to watch without the lock
  unsigned spinning_ = 0;          // awake without a task, each about to take the next one queued
  unsigned sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: they start once the state above exists
};

}  // namespace http
