#pragma once
// The liveness key of an instance ("vorratoolbox:taskQueue:instance:<INSTANCE_ID>"): held by one process
// at a time, with an expiry renewed by a ticker every third of it. Two processes with one INSTANCE_ID
// would read the stream as one consumer and each pass the other's owner checks, so the second is refused.
//
//   auto live = taskQueue::Liveness::Acquire({.instanceID = id, .ttl = 30s});   // waits up to 2 TTLs
//   if (!live) ...stop with live.error()...
//   ... on a graceful stop: (*live)->Release();
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "domain/error.hpp"

namespace taskQueue {

struct LivenessOptions {
  std::string instanceID;
  std::chrono::milliseconds ttl = std::chrono::seconds(30);
  std::chrono::milliseconds poll = std::chrono::milliseconds(200);  // between tries while the key is held
};

class Liveness {
 public:
  // Takes the key. While another process holds it, tries again until it has lapsed, for up to two TTLs
  // (a process that died a moment ago is replaced, one that lives is not); then the error names the id.
  static Result<std::unique_ptr<Liveness>> Acquire(const LivenessOptions& options);

  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;
  ~Liveness();  // Release

  // Stops the renewals and deletes the key if it is still this process's.
  void Release();

 private:
  Liveness(LivenessOptions options, std::string token);
  void renew() const;

  LivenessOptions options_;
  std::string key_;
  std::string token_;
  std::jthread ticker_;
};

}  // namespace taskQueue
