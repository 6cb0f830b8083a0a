// The connection pool on its own: recovery when the server drops its connections, and growth on demand.
#include "cache/redisx/pool.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_redis.hpp"
#include "support/test_env.hpp"

namespace {

redisx::PoolOptions OptionsFor(const std::string& addr) {
  redisx::PoolOptions o;
  const auto colon = addr.rfind(':');
  o.host = addr.substr(0, colon);
  o.port = std::stoi(addr.substr(colon + 1));
  o.db = 12;
  return o;
}

std::string ClientName(redisx::Pool& pool) {
  auto r = pool.Run(std::vector<std::string>{"CLIENT", "ID"});
  return r ? std::to_string((*r)->integer) : r.error().message;
}

// A Redis restart closes every connection the pool holds idle; the next command must not see it.
TEST(RedisxPool, SurvivesServerDroppingConnections) {
  VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
  redisx::Pool pool(OptionsFor(addr));
  const std::string before = ClientName(pool);
  EXPECT_EQ(pool.IdleCount(), 1u);

  redisx_test::RawRedis admin(addr);
  admin.Cmd({"CLIENT", "KILL", "ID", before});

  for (int i = 0; i < 3; ++i) {
    auto r = pool.Run(std::vector<std::string>{"PING"});
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_NE(ClientName(pool), before);
  EXPECT_EQ(pool.OpenCount(), 1u);
}

TEST(RedisxPool, BrokenCommandDropsItsConnection) {
  VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
  auto opts = OptionsFor(addr);
  opts.ioTimeout = std::chrono::milliseconds(200);
  redisx::Pool pool(opts);
  // the server answers after the read time-out: the connection is out of step and must not be reused
  auto slow = pool.Run(std::vector<std::string>{"BLPOP", "vorratoolbox:test:none", "0.5"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "i/o timeout");
  EXPECT_EQ(pool.OpenCount(), 0u);
  auto ok = pool.Run(std::vector<std::string>{"ECHO", "x"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(std::string((*ok)->str), "x");
}

// After a fail-over the old primary answers writes with READONLY; a connection to it must not be reused.
TEST(RedisxPool, ReadOnlyAnswerDropsItsConnection) {
  VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
  redisx::Pool pool(OptionsFor(addr));
  const std::string readOnly =
      "return redis.error_reply('READONLY You can\\'t write against a read only replica.')";
  auto r = pool.Run(std::vector<std::string>{"EVAL", readOnly, "0"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("READONLY")) << r.error().message;
  EXPECT_EQ(pool.OpenCount(), 0u);
  // Any other error reply keeps its connection.
  auto other = pool.Run(std::vector<std::string>{"EVAL", "return redis.error_reply('ERR nope')", "0"});
  ASSERT_FALSE(other);
  EXPECT_EQ(pool.OpenCount(), 1u);
}

TEST(RedisxPool, CapBoundsOpenConnections) {
  VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
  auto opts = OptionsFor(addr);
  opts.maxOpen = 2;
  opts.waitTimeout = std::chrono::milliseconds(300);
  redisx::Pool pool(opts);
  std::vector<std::jthread> blockers;
  for (int i = 0; i < 2; ++i)
    blockers.emplace_back([&] {
      (void)pool.Run(std::vector<std::string>{"BLPOP", "vorratoolbox:test:none", "1"},
                     std::chrono::seconds(1));
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto waited = pool.Run(std::vector<std::string>{"PING"});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "redis: connection pool timeout");
  blockers.clear();
  EXPECT_TRUE(pool.Run(std::vector<std::string>{"PING"}));
  EXPECT_LE(pool.OpenCount(), 2u);
}

}  // namespace
