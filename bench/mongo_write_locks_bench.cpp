// What the store layer's per-document write lock costs: one document lock taken and released alone, with
// other threads writing other documents, and with every thread on one document; beside a bare mutex. A
// store call takes hundreds of microseconds, so the lock matters only if it costs more than a few.
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "database/mongo_write_locks.hpp"

namespace {

database::MongoWriteLocks& Locks() {
  static database::MongoWriteLocks locks;
  return locks;
}

void BareMutex(benchmark::State& state) {
  static std::mutex mu;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(&mu);
  }
}
BENCHMARK(BareMutex)->Threads(1);

// Each thread writes a document of its own: the locks of different documents do not wait for each other,
// only the table's short lookup is shared.
void OwnDocument(benchmark::State& state) {
  const std::string key = "\"doc-" + std::to_string(state.thread_index()) + "\"";
  for (auto _ : state) {
    auto guard = Locks().LockDocument("BatchDownloadConfig", key);
    benchmark::DoNotOptimize(&guard);
  }
}
BENCHMARK(OwnDocument)->Threads(1)->Threads(2)->Threads(8);

// Every thread on one document: the writes queue up, which is the point.
void SameDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto guard = Locks().LockDocument("BatchDownloadConfig", "\"one\"");
    benchmark::DoNotOptimize(&guard);
  }
}
BENCHMARK(SameDocument)->Threads(2)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
