#include "taskQueue/worker_state.hpp"

#include <algorithm>
#include <utility>

namespace taskQueue {

void WorkerState::SetRunning(std::string id) {
  std::lock_guard lock(mu_);
  busy_ = Busy{id, std::chrono::steady_clock::now()};
  s_.runningID = std::move(id);
}

void WorkerState::SetIdle() {
  std::lock_guard lock(mu_);
  busy_.reset();
}

std::optional<WorkerState::Busy> WorkerState::Current() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void WorkerState::AddFailed(const std::string& id) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(s_.failedTaskList, id) == s_.failedTaskList.end()) s_.failedTaskList.push_back(id);
}

void WorkerState::RemoveFailed(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase(s_.failedTaskList, id);
}

void WorkerState::GiveUp(redisx::XMessage msg) {
  std::lock_guard lock(mu_);
  std::erase(s_.failedTaskList, msg.ID);
  s_.errorTaskList.push_back(std::move(msg));
}

WorkerState::Snapshot WorkerState::Copy() const {
  std::lock_guard lock(mu_);
  return s_;
}

void WorkerState::Reset() {
  std::lock_guard lock(mu_);
  s_ = {};
  busy_.reset();
}

WorkerState& State() {
  static WorkerState state;
  return state;
}

}  // namespace taskQueue
