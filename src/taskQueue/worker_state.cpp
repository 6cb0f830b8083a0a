/*
 * Keeps the running task's id and start time behind one mutex, so a reader on another thread gets
 * a matching copy of both.
 */
#include "taskQueue/worker_state.hpp"

#include <utility>

namespace taskQueue {

void WorkerState::SetRunning(std::string id) {
  std::lock_guard lock(mu_);
  busy_ = Busy{std::move(id), std::chrono::steady_clock::now()};
}

void WorkerState::SetIdle() {
  std::lock_guard lock(mu_);
  busy_.reset();
}

std::optional<WorkerState::Busy> WorkerState::Current() const {
  std::lock_guard lock(mu_);
  return busy_;
}

WorkerState& State() {
  static WorkerState state;
  return state;
}

}  // namespace taskQueue
