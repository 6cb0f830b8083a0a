// The task queue's own cost: 1,000 tasks of a type that does nothing, through one and through two instances
// (workers with their own consumer names, as two processes would have), and the heartbeat's share at one
// task per second per instance.
//
//   build/bench/task_queue_bench HOST:PORT [tasks, default 1000] [paced seconds, default 20]
//
// Run it against a Redis of its own (bench/task_queue.sh starts one): Redis's command statistics are
// server-wide, and the bench empties database 11 of the server it is given.
//
// Prints tasks per second and the Redis commands per task from INFO commandstats deltas: round trips
// (commands clients sent; a script is one) and executions (the commands inside the scripts too), by
// command. The paced part runs a task per second per instance, each holding its worker for 0.9 s, once
// with a heartbeat of 1 s (a renewal during nearly every task) and once with none, and derives the share
// the default heartbeat (60 s) would add. No figure is checked.
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/redisx/redisx.hpp"
#include "logger/logger.hpp"
#include "taskQueue/queue_store.hpp"
#include "taskQueue/task_queue.hpp"
#include "taskQueue/worker.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kDB = 11;
constexpr std::string_view kType = "bench_Nothing";

class Quiet : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

// A connection outside the pool, for INFO and for clearing the database.
class Raw {
 public:
  explicit Raw(const std::string& addr) {
    const auto colon = addr.rfind(':');
    ctx_.reset(redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1))));
    if (!ctx_ || ctx_->err != 0) {
      std::fprintf(stderr, "cannot reach Redis at %s\n", addr.c_str());
      std::exit(2);
    }
    Cmd("SELECT " + std::to_string(kDB));
  }
  std::string Cmd(const std::string& command) {
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> r(
        static_cast<redisReply*>(redisCommand(ctx_.get(), command.c_str())), &freeReplyObject);
    return r && r->str != nullptr ? std::string(r->str, r->len) : std::string();
  }
  long long Int(const std::string& command) {
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> r(
        static_cast<redisReply*>(redisCommand(ctx_.get(), command.c_str())), &freeReplyObject);
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }
  // calls by command, from INFO commandstats ("cmdstat_xack:calls=12,usec=...").
  std::map<std::string, long long> Calls() {
    std::map<std::string, long long> out;
    std::istringstream in(Cmd("INFO commandstats"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("cmdstat_")) continue;
      const auto colon = line.find(':');
      const auto calls = line.find("calls=");
      if (colon == std::string::npos || calls == std::string::npos) continue;
      out[line.substr(8, colon - 8)] = std::atoll(line.c_str() + calls + 6);
    }
    return out;
  }

 private:
  std::unique_ptr<redisContext, decltype(&redisFree)> ctx_{nullptr, &redisFree};
};

// The commands the queue's scripts run (counted as executions, not round trips).
bool InsideScripts(const std::string& cmd) {
  for (const char* c : {"xclaim", "xack", "xdel", "hset", "hget", "hdel", "hsetnx", "pexpire", "rpush",
                        "ltrim", "hkeys", "exists"})
    if (cmd == c) return true;
  return cmd == "xpending";  // the runs below retry nothing, so no XPENDING is sent on its own
}

struct Figures {
  std::map<std::string, long long> calls;  // by command, the bench's own INFO/SELECT/FLUSHDB/XLEN left out
  long long roundTrips = 0;
  long long executions = 0;
  long long renewals = 0;
};

Figures Delta(const std::map<std::string, long long>& before, const std::map<std::string, long long>& after) {
  Figures f;
  for (const auto& [cmd, n] : after) {
    if (cmd == "info" || cmd == "select" || cmd == "flushdb" || cmd == "xlen" || cmd == "xgroup|create" ||
        cmd == "ping" || cmd == "hello" || cmd == "client|setname")
      continue;
    const auto it = before.find(cmd);
    const long long d = n - (it == before.end() ? 0 : it->second);
    if (d == 0) continue;
    f.calls[cmd] = d;
    f.executions += d;
    if (!InsideScripts(cmd)) f.roundTrips += d;
  }
  // A renewal is the only script that runs XCLAIM without XACK or a leave; none leave here.
  f.renewals = f.calls["xclaim"];
  return f;
}

std::string Envelope() {
  return std::string(R"({"type":")") + std::string(kType) + R"(","payload":{}})";
}

void Reset(Raw& raw) {
  raw.Cmd("FLUSHDB");
  (void)redisx::XGroupCreate(taskQueue::streamName, taskQueue::groupName, "$");
}

taskQueue::WorkerOptions Options(const std::string& id, std::chrono::milliseconds heartbeat) {
  return {.instanceID = id, .idleTime = 2h, .heartbeat = heartbeat, .blockTime = 5s, .errorPause = 1s};
}

void PrintCalls(const Figures& f, double tasks) {
  std::printf("    by command, per task:");
  for (const auto& [cmd, n] : f.calls) std::printf(" %s %.2f", cmd.c_str(), static_cast<double>(n) / tasks);
  std::printf("\n");
}

// All tasks queued first, then `instances` workers run them.
void Throughput(Raw& raw, int instances, int tasks) {
  Reset(raw);
  std::atomic<int> done = 0;
  taskQueue::TaskTypes types;
  types.Add(kType, [&](std::string_view, std::string_view, const std::stop_token&) -> Status {
    ++done;
    return {};
  });
  const auto before = raw.Calls();
  for (int i = 0; i < tasks; ++i) (void)redisx::XAdd(taskQueue::streamName, {{"payload", Envelope()}});
  const auto queued = raw.Calls();
  const auto start = Clock::now();
  std::vector<std::unique_ptr<taskQueue::Worker>> workers;
  for (int i = 0; i < instances; ++i)
    workers.push_back(std::make_unique<taskQueue::Worker>(types, Options("bench-" + std::to_string(i), 60s)));
  while (done < tasks) std::this_thread::sleep_for(1ms);
  // The last acknowledgement follows the last handler.
  while (raw.Int("XLEN " + std::string(taskQueue::streamName)) > 0) std::this_thread::sleep_for(1ms);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = raw.Calls();
  workers.clear();
  const Figures enqueue = Delta(before, queued);
  const Figures run = Delta(queued, after);
  std::printf(
      "%d instance%s: %d tasks in %.3f s = %.0f tasks/s; per task: %.2f round trips (%.2f executions) "
      "to run, %.2f to enqueue\n",
      instances, instances == 1 ? "" : "s", tasks, secs, tasks / secs,
      static_cast<double>(run.roundTrips) / tasks, static_cast<double>(run.executions) / tasks,
      static_cast<double>(enqueue.roundTrips) / tasks);
  PrintCalls(run, tasks);
}

// One task per second per instance, each holding its worker for 0.9 s.
Figures Paced(Raw& raw, int instances, std::chrono::seconds length, std::chrono::milliseconds heartbeat,
              int* ran) {
  Reset(raw);
  std::atomic<int> done = 0;
  taskQueue::TaskTypes types;
  types.Add(kType, [&](std::string_view, std::string_view, const std::stop_token&) -> Status {
    std::this_thread::sleep_for(900ms);
    ++done;
    return {};
  });
  std::vector<std::unique_ptr<taskQueue::Worker>> workers;
  for (int i = 0; i < instances; ++i)
    workers.push_back(
        std::make_unique<taskQueue::Worker>(types, Options("bench-" + std::to_string(i), heartbeat)));
  const auto before = raw.Calls();
  const int tasks = static_cast<int>(length.count()) * instances;
  auto next = Clock::now();
  for (int s = 0; s < length.count(); ++s) {
    for (int i = 0; i < instances; ++i) (void)redisx::XAdd(taskQueue::streamName, {{"payload", Envelope()}});
    next += 1s;
    std::this_thread::sleep_until(next);
  }
  while (done < tasks) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // the last acknowledgements
  const auto after = raw.Calls();
  workers.clear();
  *ran = done;
  return Delta(before, after);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT [tasks] [paced seconds]\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1];
  const int tasks = argc > 2 ? std::atoi(argv[2]) : 1000;
  const auto paced = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 20);
  logger::Options quiet;
  quiet.sink = std::make_shared<Quiet>();
  logger::Install(quiet);
  if (auto st = redisx::Init(redisx::Config{.Addrs = {addr}, .DB = kDB}); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 2;
  }
  Raw raw(addr);

  std::printf("Throughput, %d tasks that do nothing, queued before the workers start:\n", tasks);
  for (int instances : {1, 2}) Throughput(raw, instances, tasks);

  std::printf("\nOne task per second per instance, each running 0.9 s, %lld s, two instances:\n",
              static_cast<long long>(paced.count()));
  int ranWith = 0, ranWithout = 0;
  const Figures with = Paced(raw, 2, paced, 1s, &ranWith);
  const Figures without = Paced(raw, 2, paced, 1h, &ranWithout);
  const double perWith = static_cast<double>(with.roundTrips) / ranWith;
  const double perWithout = static_cast<double>(without.roundTrips) / ranWithout;
  const double execWith = static_cast<double>(with.executions) / ranWith;
  const double execWithout = static_cast<double>(without.executions) / ranWithout;
  std::printf("  heartbeat 1 s: %d tasks, %lld renewals, %.2f round trips (%.2f executions) per task\n",
              ranWith, with.renewals, perWith, execWith);
  PrintCalls(with, ranWith);
  std::printf("  no heartbeat:  %d tasks, %.2f round trips (%.2f executions) per task\n", ranWithout,
              perWithout, execWithout);
  PrintCalls(without, ranWithout);
  // A renewal is one round trip (a script running XPENDING and XCLAIM); at 60 s, a task that runs the whole
  // second between two tasks meets one renewal in 60.
  const double perRenewal =
      with.renewals > 0 ? static_cast<double>(with.executions - without.executions * ranWith / ranWithout) /
                              static_cast<double>(with.renewals)
                        : 0;
  std::printf(
      "  heartbeat share: at 1 s %+.1f %% round trips (%+.1f %% executions); at the default 60 s "
      "%+.2f %% round trips (%+.2f %% executions; %.1f executions per renewal)\n",
      100 * (perWith - perWithout) / perWithout, 100 * (execWith - execWithout) / execWithout,
      100 * (1.0 / 60) / perWithout, 100 * (perRenewal / 60) / execWithout, perRenewal);
  raw.Cmd("FLUSHDB");
  return 0;
}
