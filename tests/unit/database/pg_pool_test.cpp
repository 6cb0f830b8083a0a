// The PostgreSQL pool against the test server: a DSN with several hosts finds the one that takes writes,
// and a connection that turned read-only (a primary demoted by a fail-over) is not used again.
#include "database/postgres.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace {

std::shared_ptr<database::PgPool> Open(const std::string& dsn) {
  auto pool = database::PgPool::Open(dsn, database::QueryLogger().LogMode(database::QueryLogger::Silent), 1);
  EXPECT_TRUE(pool) << (pool ? "" : pool.error().message);
  return pool ? *pool : nullptr;
}

std::string Show(database::PgPool& pool, const std::string& setting) {
  auto r = pool.Exec("SHOW " + setting);
  return r ? (*r)[0][0].as<std::string>() : r.error().message;
}

TEST(PgPool, SeveralHostsReachTheOneThatTakesWrites) {
  VT_REQUIRE_ENV(dsn, "VT_TEST_POSTGRES_DSN");
  // The first host refuses connections; libpq moves on to the next one.
  const std::string multi =
      std::regex_replace(dsn, std::regex(R"(host=(\S+) port=(\d+))"), "host=$1,$1 port=1,$2") +
      " target_session_attrs=read-write";
  ASSERT_NE(multi.find("port=1,"), std::string::npos) << multi;
  auto pool = Open(multi);
  ASSERT_TRUE(pool);
  EXPECT_EQ(Show(*pool, "transaction_read_only"), "off");
}

TEST(PgPool, ReadOnlyAnswerDropsItsConnection) {
  VT_REQUIRE_ENV(dsn, "VT_TEST_POSTGRES_DSN");
  auto pool = Open(dsn);
  ASSERT_TRUE(pool);
  // The one pooled connection now behaves like a standby's: every transaction is read-only.
  ASSERT_TRUE(pool->Exec("SET SESSION default_transaction_read_only = on"));
  auto write = pool->Exec("CREATE TABLE vt_pool_probe_never (a int)");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message.find("read-only"), std::string::npos) << write.error().message;
  // The next statement runs on a new connection, with the server's default.
  EXPECT_EQ(Show(*pool, "default_transaction_read_only"), "off");
}

}  // namespace
