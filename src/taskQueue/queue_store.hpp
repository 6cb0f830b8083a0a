#pragma once
// What the task queue keeps in Redis beside the stream, and the owner-checked steps on its pending
// entries. Each step that writes on behalf of an owner is one Lua script: the owner check (XPENDING
// filtered by the consumer) and the writes it guards run with no other client's command between them.
//
// Keys (every one has an expiry refreshed on write, or is deleted when done with):
//   vorratoolbox:taskQueue:running      hash  instance id -> the entry its worker runs now
//   vorratoolbox:taskQueue:failed       hash  entry id -> when its handling first failed (ms since epoch)
//   vorratoolbox:taskQueue:givenUp      list  {"id", "values"} of the entries given up, newest last
//   vorratoolbox:taskQueue:instance:<id>       the liveness key of an instance (src/taskQueue/instance.hpp)
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/redisx/redisx.hpp"
#include "domain/error.hpp"

namespace taskQueue::store {

inline constexpr std::string_view kRunningKey = "vorratoolbox:taskQueue:running";
inline constexpr std::string_view kFailedKey = "vorratoolbox:taskQueue:failed";
inline constexpr std::string_view kGivenUpKey = "vorratoolbox:taskQueue:givenUp";
inline constexpr std::string_view kInstanceKeyPrefix = "vorratoolbox:taskQueue:instance:";
// How long the lists live after their last write, and how many given-up entries are kept.
inline constexpr std::chrono::milliseconds kStateTTL = std::chrono::days(7);
inline constexpr int64_t kGivenUpKept = 1000;

inline std::string InstanceKey(std::string_view instanceID) {
  return std::string(kInstanceKeyPrefix) + std::string(instanceID);
}

// The instance that handles entries, and the consumer its ownership is checked against.
struct Owner {
  std::string instance;
  std::string consumer;
};

// Each answers false, and changes nothing, when the entry is not pending under the owner's consumer
// (acknowledged meanwhile, or claimed by another instance after its owner stopped renewing).

// Resets the entry's idle time (XCLAIM ... JUSTID, no delivery counted), so no other instance claims it.
Result<bool> Renew(const Owner& o, std::string_view id);
// Done: acknowledged, deleted from the stream and from the failed list.
Result<bool> Ack(const Owner& o, std::string_view id);
// Left pending, due for the next claim (idle `idle`), its interrupted delivery not counted.
Result<bool> Leave(const Owner& o, std::string_view id, std::chrono::milliseconds idle);
// Given up: acknowledged and deleted like Ack, and added to the given-up list.
Result<bool> GiveUp(const Owner& o, const redisx::XMessage& msg);

// The owner's worker runs the entry now.
Status MarkRunning(const Owner& o, std::string_view id);
// The entry's handling failed: listed as failed (from its first failure on), no longer running.
Status MarkFailed(const Owner& o, std::string_view id);
// Drops the running marks of instances whose liveness key is gone (they died without clearing them).
Status PruneRunning();
// Moves every entry pending under consumer `from` to `o`'s consumer, keeping its idle time and delivery
// count. Answers how many moved.
Result<int64_t> TakeOver(std::string_view from, const Owner& o);

// The state the task list reads.
struct Lists {
  std::set<std::string> running;
  std::set<std::string> failed;
  std::vector<redisx::XMessage> givenUp;  // in the order they were given up
};
Result<Lists> ReadLists();

}  // namespace taskQueue::store
