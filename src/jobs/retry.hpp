#pragma once
// Bounded retries and stoppable pauses for background work.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace jobs {

// Runs `attempt` (returning a std::expected) up to `attempts` times. After each failure but the last,
// `onFailure(error, n)` is told the error and the attempt's number and says whether to try again. Returns
// the first success or the last failure.
template <class Attempt, class OnFailure>
std::invoke_result_t<Attempt&> Retry(int attempts, Attempt&& attempt, OnFailure&& onFailure) {
  for (int n = 1;; ++n) {
    auto r = attempt();
    if (r || n >= attempts || !onFailure(r.error(), n)) return r;
  }
}

// Sleeps for `d` unless a stop is asked for first; false when stopped.
inline bool SleepFor(const std::stop_token& stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace jobs
