#pragma once
// Handing one message to the handler of its type, and settling it with the group afterwards.
#include <optional>
#include <stop_token>
#include <string>

#include "cache/redisx/redisx.hpp"
#include "domain/error.hpp"

namespace taskQueue {

// Decodes the message, runs its handler and acknowledges it: done (acknowledged and deleted) on success
// and for unknown types, failed (left pending for a retry) on a decode or handler failure, left pending
// as undelivered when the handler was interrupted by the stop.
void handleTaskQueueMsg(const redisx::XMessage& msg, const std::stop_token& stop = {});

// Done: acknowledged and deleted from the stream. Failed: left pending and listed as failed. A given error
// is logged either way.
void ackTask(const std::string& id, bool success, const std::optional<Error>& err);

}  // namespace taskQueue
