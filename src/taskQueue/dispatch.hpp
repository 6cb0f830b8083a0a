#pragma once
// Handing one message to the handler of its type. Settling the message with the group afterwards is the
// worker's (src/taskQueue/worker.cpp), which alone knows whether it still owns the entry.
#include <optional>
#include <stop_token>

#include "cache/redisx/redisx.hpp"
#include "domain/error.hpp"
#include "taskQueue/task_queue.hpp"

namespace taskQueue {

struct Handling {
  enum class Outcome {
    Done,         // acknowledge and delete: handled, or of an unknown type
    Failed,       // leave pending for a retry; `error` says why
    Interrupted,  // the handler gave up at the stop: leave pending without spending a try
  };
  Outcome outcome = Outcome::Done;
  std::optional<Error> error;
};

// Decodes the message and runs the handler of its type. A message without a "payload" field, one whose
// envelope or record does not decode, a known type without a handler, and a handler that fails or throws
// all fail; an unknown type is printed and done.
Handling handleTaskQueueMsg(const TaskTypes& types, const redisx::XMessage& msg, const std::stop_token& stop);

}  // namespace taskQueue
