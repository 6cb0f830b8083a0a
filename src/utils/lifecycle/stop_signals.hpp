#pragma once
// SIGTERM and SIGINT, taken by a thread of their own instead of an asynchronous handler, so that what a
// stop does runs as ordinary code. The first signal asks for a graceful stop; a second one, while that
// stop is under way, ends the process at once.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lifecycle {

class StopSignals {
 public:
  // Blocks the two signals in the calling thread, and so in every thread it starts afterwards: create
  // this first thing in main, before any other thread exists.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once the first signal has arrived (at once when it came earlier). Returns its number.
  int Wait();

 private:
  void watch(const std::stop_token& stop);

  std::mutex mu_;
  std::condition_variable cv_;
  int first_ = 0;
  std::jthread thread_;  // last: starts once the state above exists
};

}  // namespace lifecycle
