#pragma once
// What this process's worker runs now, for the metrics (the age of the running task). The task list does
// not read it: what every instance shows comes from Redis (src/taskQueue/queue_store.hpp).
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace taskQueue {

class WorkerState {
 public:
  struct Busy {
    std::string id;
    std::chrono::steady_clock::time_point since;
  };
  void SetRunning(std::string id);
  void SetIdle();
  // The task whose handler runs now and since when; empty between tasks.
  std::optional<Busy> Current() const;

 private:
  mutable std::mutex mu_;
  std::optional<Busy> busy_;
};

// The process's worker state.
WorkerState& State();

}  // namespace taskQueue
