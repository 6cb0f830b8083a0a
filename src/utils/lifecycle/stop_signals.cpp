#include "utils/lifecycle/stop_signals.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "logger/logger.hpp"

namespace lifecycle {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
}

StopSignals::~StopSignals() {
  thread_.request_stop();
  thread_.join();
  sigset_t set = stopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int StopSignals::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return first_ != 0; });
  return first_;
}

void StopSignals::watch(const std::stop_token& stop) {
  const sigset_t set = stopSet();
  // A short wait, so that the thread notices its own stop without a signal to wake it.
  const timespec tick{0, 200'000'000};
  while (!stop.stop_requested()) {
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig <= 0) continue;
    {
      std::lock_guard lock(mu_);
      if (first_ == 0) {
        first_ = sig;
        cv_.notify_all();
        continue;
      }
    }
    // The operator asked twice: whatever the graceful stop still waits for is given up.
    logger::Log().Warn("second stop signal: exiting at once", {logger::Int("signal", sig)});
    logger::Sync();
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace lifecycle
