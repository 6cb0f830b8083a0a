#pragma once
// What the worker remembers between tasks (process lifetime only): the message it handed to a handler
// last, the messages whose last handling failed and the messages given up. Written by the worker, read by
// the task list; one lock, held only while the lists are read or changed, never across Redis calls or
// handlers.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/redisx/redisx.hpp"

namespace taskQueue {

class WorkerState {
 public:
  struct Snapshot {
    std::string runningID;
    std::vector<std::string> failedTaskList;      // in order of first failure
    std::vector<redisx::XMessage> errorTaskList;  // in order of giving up
  };

  // Kept after the handler returns: the last handled task shows as running until the next one starts.
  void SetRunning(std::string id);
  // The handler of the running task returned.
  void SetIdle();
  // The task whose handler runs now and since when; empty between tasks.
  struct Busy {
    std::string id;
    std::chrono::steady_clock::time_point since;
  };
  std::optional<Busy> Current() const;
  void AddFailed(const std::string& id);
  void RemoveFailed(const std::string& id);
  // Moves the message from the failed list to the given-up list.
  void GiveUp(redisx::XMessage msg);

  Snapshot Copy() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  Snapshot s_;
  std::optional<Busy> busy_;
};

// The process's worker state.
WorkerState& State();

}  // namespace taskQueue
