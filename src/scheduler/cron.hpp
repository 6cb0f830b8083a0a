#pragma once
// A small cron scheduler: entries with five-field specifications, evaluated in one time zone (the
// process's local zone unless told otherwise), run by a thread of the scheduler's own that starts each due
// action on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cctz/time_zone.h>

#include "domain/error.hpp"
#include "scheduler/cron_spec.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace scheduler {

using Clock = std::chrono::system_clock;

struct Entry {
  int ID = 0;
  std::string Spec;
  Clock::time_point Next{};  // zero before Start, and when the specification never matches
  Clock::time_point Prev{};  // zero until it first ran
};

class Cron {
 public:
  explicit Cron(cctz::time_zone tz = timeutil::Local()) : tz_(tz) {}
  ~Cron() { Stop(); }
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds an entry; its first run is computed when the scheduler starts (or at once when it runs).
  Result<int> AddFunc(std::string_view spec, std::function<void()> action);
  // The same, with the action told the instant it was scheduled for (the same on every process that
  // runs this schedule, however late its thread woke).
  Result<int> AddJob(std::string_view spec, std::function<void(Clock::time_point scheduled)> action);

  // Computes every entry's next run from now and starts the scheduler's thread. Once only.
  void Start();
  // Stops the scheduler's thread; actions already started run to their end.
  void Stop();

  // The entries in the scheduler's order: by next run, entries that never run last.
  std::vector<Entry> Entries() const;

  // Starts every entry due at `now` and moves its next run on. The scheduler's thread calls it when the
  // earliest entry is due; tests call it with a time of their choosing.
  void RunDue(Clock::time_point now);

  const cctz::time_zone& Location() const { return tz_; }

 private:
  struct Item {
    Entry entry;
    CronSpec spec;
    std::function<void(Clock::time_point)> action;
  };
  void loop(const std::stop_token& stop);
  Clock::time_point next(const CronSpec& spec, Clock::time_point from) const;

  cctz::time_zone tz_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<Item> items_;
  int lastID_ = 0;
  uint64_t generation_ = 0;  // bumped when the entries change, to wake the thread
  std::jthread thread_;
};

}  // namespace scheduler
