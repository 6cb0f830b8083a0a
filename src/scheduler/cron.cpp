/*
 * Keeps a list of timed actions and one thread that sleeps until the earliest of them is due. The
 * list, the run times and a generation counter are guarded by one mutex, and adding an entry bumps
 * the counter so that the sleeping thread works out its wake time again. Due actions are copied
 * under the lock but started after it is released, so an action may itself add or list entries.
 */
#include "scheduler/cron.hpp"

#include <algorithm>
#include <utility>

namespace scheduler {

namespace {

// The thread wakes at least this often, so a change of the wall clock delays a run by no more than this.
constexpr auto kMaxSleep = std::chrono::minutes(1);

}  // namespace

Clock::time_point Cron::next(const CronSpec& spec, Clock::time_point from) const {
  // The zero time point stands for "no run"; RunDue, loop and Entries each test for it before they
  // compare times.
  return NextRun(spec, from, tz_).value_or(Clock::time_point{});
}

Result<int> Cron::AddFunc(std::string_view spec, std::function<void()> action) {
  return AddJob(spec, [action = std::move(action)](Clock::time_point) { action(); });
}

Result<int> Cron::AddJob(std::string_view spec, std::function<void(Clock::time_point)> action) {
  auto parsed = ParseCronSpec(spec);
  if (!parsed) return std::unexpected(parsed.error());
  std::lock_guard lock(mu_);
  Item item{Entry{++lastID_, std::string(spec), {}, {}}, *parsed, std::move(action)};
  if (thread_.joinable()) item.entry.Next = next(item.spec, Clock::now());
  items_.push_back(std::move(item));
  ++generation_;
  changed_.notify_all();
  return lastID_;
}

void Cron::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  const auto now = Clock::now();
  for (auto& item : items_) item.entry.Next = next(item.spec, now);
  thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

void Cron::Stop() {
  if (!thread_.joinable()) return;
  // Joins without holding mu_: the loop must retake that mutex to leave its wait, so holding it
  // here would deadlock.
  thread_.request_stop();
  thread_.join();
}

std::vector<Entry> Cron::Entries() const {
  std::vector<Entry> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& item : items_) out.push_back(item.entry);
  }
  std::ranges::stable_sort(out, [](const Entry& a, const Entry& b) {
    // Zero would sort before every real time, so it is handled first; two zero entries compare as
    // equal and keep their order of adding.
    if (a.Next == Clock::time_point{}) return false;
    if (b.Next == Clock::time_point{}) return true;
    return a.Next < b.Next;
  });
  return out;
}

void Cron::RunDue(Clock::time_point now) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    for (auto& item : items_) {
      if (item.entry.Next == Clock::time_point{} || item.entry.Next > now) continue;
      item.entry.Prev = item.entry.Next;
      // Counted from now, not from the old run, so missed runs collapse into one: a per-minute
      // entry due at 10:00 and seen at 10:03:20 runs once, is told 10:00, and moves to 10:04.
      item.entry.Next = next(item.spec, now);
      due.push_back([action = item.action, scheduled = item.entry.Prev] { action(scheduled); });
    }
  }
  // Each action on a thread of its own: a slow one holds back neither the schedule nor the others.
  for (auto& action : due) std::thread(std::move(action)).detach();
}

void Cron::loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      auto wake = Clock::now() + kMaxSleep;
      for (const auto& item : items_)
        if (item.entry.Next != Clock::time_point{}) wake = std::min(wake, item.entry.Next);
      const auto seen = generation_;
      // The counter tells a real change from a spurious wake-up. A change also leads to RunDue,
      // which passes over entries not yet due.
      changed_.wait_until(lock, stop, wake, [&] { return generation_ != seen; });
    }
    if (stop.stop_requested()) return;
    RunDue(Clock::now());
  }
}

}  // namespace scheduler
