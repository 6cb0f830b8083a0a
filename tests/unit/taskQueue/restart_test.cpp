// The worker outlives its Redis: the server is killed mid-loop and started again empty, and the worker
// goes on serving new tasks. The test runs its own throw-away server, so it owns the whole process's
// Redis client and sits in an executable of its own.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "support/queue_fixture.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace tq_test;

// A port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// redis-server as a child process without persistence: a restart comes back empty.
class RedisServer {
 public:
  RedisServer(int port, std::filesystem::path dir) : port_(port), dir_(std::move(dir)) {}
  ~RedisServer() { Kill(); }

  bool Start() {
    const std::string port = std::to_string(port_);
    const std::string dir = dir_.string();
    std::vector<std::string> args{
        "redis-server", "--port", port,    "--bind", "127.0.0.1", "--save",          "", "--appendonly", "no",
        "--daemonize",  "no",     "--dir", dir,      "--logfile", dir + "/redis.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) return false;
    return WaitFor([&] { return Answers(); }, 10s);
  }
  bool Answers() const {
    std::unique_ptr<redisContext, decltype(&redisFree)> c(redisConnect("127.0.0.1", port_), &redisFree);
    if (!c || c->err != 0) return false;
    redisx_test::Reply r(static_cast<redisReply*>(redisCommand(c.get(), "PING")));
    return r && r->type == REDIS_REPLY_STATUS;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

TEST(TaskQueueRestart, TheWorkerSurvivesARedisRestartAndServesNewTasks) {
  testenv::TempDir dir;
  RedisServer server(FreePort(), dir.path());
  ASSERT_TRUE(server.Start());
  auto log = std::make_shared<LogCapture>();
  logger::Options o;
  o.sink = log;
  logger::Install(o);

  redisx::Init(redisx::Config{.Addrs = {server.Addr()}, .DB = kDB});
  ASSERT_TRUE(redisx::XGroupCreate(taskQueue::streamName, taskQueue::groupName, "$"));
  std::mutex mu;
  std::vector<std::string> dates;
  taskQueue::TaskTypes types;
  types.Add<taskQueue::TaskShutdownStatistics>(taskQueue::TaskTypeShutdownStatistics,
                                               [&](const taskQueue::TaskShutdownStatistics& t) -> Status {
                                                 std::lock_guard l(mu);
                                                 dates.push_back(t.Date);
                                                 return {};
                                               });
  auto handled = [&](size_t n) {
    return WaitFor([&] {
      std::lock_guard l(mu);
      return dates.size() == n;
    });
  };
  auto enqueue = [](const std::string& date) {
    return redisx::XAdd(
        taskQueue::streamName,
        redisx::FieldValues{
            {"payload", R"({"type":"task_ShutdownStatistics","payload":{"date":")" + date + R"("}})"}});
  };

  std::optional<taskQueue::Worker> worker(std::in_place, types, FastOptions());
  ASSERT_TRUE(enqueue("2024-05-01"));
  ASSERT_TRUE(handled(1)) << log->Text();

  // Gone while the worker waits in its blocking read; it keeps failing and pausing meanwhile.
  server.Kill();
  ASSERT_TRUE(WaitFor([&] { return log->Count({"XReadGroup error:"}) >= 3; })) << log->Text();
  ASSERT_TRUE(server.Start());

  // The server came back without the group: the worker creates it again before new tasks arrive.
  ASSERT_TRUE(WaitFor([&] {
    auto r = redisx_test::RawRedis(server.Addr(), kDB)
                 .Cmd({"XINFO", "GROUPS", std::string(taskQueue::streamName)});
    return r && r->type == REDIS_REPLY_ARRAY && r->elements == 1;
  })) << log->Text();
  ASSERT_TRUE(enqueue("2024-05-02"));
  ASSERT_TRUE(handled(2)) << log->Text();
  EXPECT_GE(log->Count({"XReadGroup error: NOGROUP"}), 1u) << log->Text();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(dates, (std::vector<std::string>{"2024-05-01", "2024-05-02"}));
  }
  worker.reset();
  logger::Install({});
}

}  // namespace
