/*
 * Checks how settings are resolved: a supplied environment wins over one file in the working
 * directory, and that file wins over built-in defaults. The loading tests make a temporary
 * directory, write the files they need and pass LoadConfig the sources built by In. LoadConfig
 * returns a struct and also fills the shared state behind Get, Seconds, Count and the VORRA_
 * functions, so those are called after it. Standard output is captured around the load, which
 * announces the file it chose. The last test feeds text straight to the env-file parser.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "config/config.hpp"
#include "config/env_file.hpp"
#include "support/test_env.hpp"

namespace {

using Env = std::map<std::string, std::string>;

// Builds sources whose environment is a plain map, so a test does not depend on the variables of
// the process. The lambda owns the map by move and stays valid after the caller's copy is gone.
config::Sources In(const std::filesystem::path& dir, Env env) {
  config::Sources s;
  s.workDir = dir;
  s.env = [env = std::move(env)](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    // An absent variable is nullopt while one set to nothing is an empty string; the two must stay
    // distinct for the tests that use EMPTY and UNSET.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

void Write(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // LoadConfig opens it.
  std::ofstream(p) << text;
}

TEST(Config, DefaultsWithoutFilesAnnounceIt) {
  testenv::TempDir dir;
  testing::internal::CaptureStdout();
  auto c = config::LoadConfig(In(dir.path(), {}));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c);
  EXPECT_EQ(out, "⚠️ No config file found, using default values & environment variables\n");
  EXPECT_EQ(c->AppEnv, "dev");
  EXPECT_EQ(c->AppPort, "8080");
  EXPECT_EQ(c->RedisAddr, "localhost:6379");
  EXPECT_EQ(c->MongoDSN, "mongodb://localhost:27017/VorraToolboxDbDev");
  EXPECT_EQ(c->MinIoEndpoint, "localhost:9198");
  EXPECT_EQ(c->MinioBucketName, "vorra-toolbox");
  EXPECT_EQ(c->PostgresDSN,
            "host=localhost port=5432 user=vorra_toolbox dbname=vorra_toolbox_db sslmode=disable");
  EXPECT_EQ(c->MinioAccessKey, "");
  EXPECT_EQ(config::Get("XLOG_PORT"), "9099");
  EXPECT_EQ(config::Get("CASDOOR_APPLICATION"), "app-ostrel-toolbox");
  // No password configured: the digest of the empty string.
  EXPECT_EQ(config::VORRA_PASSWORD(), "d47674ac2c7e54972b55dccb0338e717");
  // The instance is named after its host and port unless told otherwise.
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero at the end survives even if the name is
  // truncated.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(c->InstanceID, std::string(host) + "-8080");
}

TEST(Config, InstanceIDAndDurationsInSeconds) {
  testenv::TempDir dir;
  testing::internal::CaptureStdout();
  auto c = config::LoadConfig(In(dir.path(), {{"INSTANCE_ID", "blue"},
                                              {"TASK_IDLE_SECONDS", "0.25"},
                                              {"TASK_HEARTBEAT_SECONDS", "60"},
                                              {"ZERO", "0"},
                                              {"WORDS", "ten"},
                                              {"TRAILING", "5s"},
                                              {"NEGATIVE", "-1"},
                                              {"HUGE", "1e9"}}));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(c->InstanceID, "blue");
  using std::chrono::milliseconds;
  // The fallback of 1 ms differs from the expected result, so falling back by mistake would show.
  // 0.25 s becomes 250 ms, and the fallback applies just to the unset key.
  EXPECT_EQ(config::Seconds("TASK_IDLE_SECONDS", milliseconds(1)), milliseconds(250));
  EXPECT_EQ(config::Seconds("TASK_HEARTBEAT_SECONDS", milliseconds(1)), milliseconds(60000));
  EXPECT_EQ(config::Seconds("UNSET", milliseconds(7)), milliseconds(7));
  // A value that is set but unusable is an error and does not give way to the fallback. "5s" shows
  // that the whole text must be a number, and 1e9 that there is an upper limit as well.
  for (const char* bad : {"ZERO", "WORDS", "TRAILING", "NEGATIVE", "HUGE"}) {
    auto v = config::Seconds(bad, milliseconds(1));
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().message.starts_with(std::string(bad) + " must be a positive number of seconds"))
        << v.error().message;
  }
}

// A count setting: its default, a whole number in range, and every other text refused with the key named.
TEST(Config, CountsWholeNumbersInRange) {
  testenv::TempDir dir;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(config::LoadConfig(In(dir.path(), {{"ONE", "1"},
                                                 {"MAX", "64"},
                                                 {"ZERO", "0"},
                                                 {"OVER", "65"},
                                                 {"WORDS", "four"},
                                                 {"TRAILING", "4 "},
                                                 {"HALF", "2.5"},
                                                 {"NEGATIVE", "-2"},
                                                 {"EMPTY", ""}})));
  testing::internal::GetCapturedStdout();
  // The key is not in the map, so 4 is the built-in default. The second argument is the largest
  // allowed count, not a fallback.
  EXPECT_EQ(config::Count("BATCH_SITE_CONCURRENCY", 64), 4);
  EXPECT_EQ(config::Count("ONE", 64), 1);
  EXPECT_EQ(config::Count("MAX", 64), 64);
  // 0 and 65 lie just outside the range of 1 to 64. With no fallback to use, a key without a
  // default is refused in the same way as an empty one.
  for (const char* bad : {"ZERO", "OVER", "WORDS", "TRAILING", "HALF", "NEGATIVE", "EMPTY", "UNSET"}) {
    auto v = config::Count(bad, 64);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().message.starts_with(std::string(bad) + " must be a whole number from 1 to 64"))
        << v.error().message;
  }
}

TEST(Config, OnlyDotEnvIsReadWhenBothFilesExist) {
  testenv::TempDir dir;
  Write(dir.path() / ".env", "APP_PORT=9000\n");
  // REDIS_ADDR appears in this file alone. The default address in the result proves that the files
  // are not merged.
  Write(dir.path() / "config.env", "APP_PORT=9001\nREDIS_ADDR=other:1\n");
  testing::internal::CaptureStdout();
  auto c = config::LoadConfig(In(dir.path(), {}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ Using config file: ./.env\n");
  EXPECT_EQ(c->AppPort, "9000");
  EXPECT_EQ(c->RedisAddr, "localhost:6379");
}

TEST(Config, ConfigEnvIsTheFallbackFile) {
  testenv::TempDir dir;
  Write(dir.path() / "config.env", "APP_PORT=9001\n");
  testing::internal::CaptureStdout();
  auto c = config::LoadConfig(In(dir.path(), {}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ Using config file: ./config.env\n");
  EXPECT_EQ(c->AppPort, "9001");
}

TEST(Config, EnvironmentOverFileOverDefault) {
  testenv::TempDir dir;
  Write(dir.path() / ".env", "APP_PORT=9000\nAPP_ENV=pro\nVORRA_USER=file-user\nVORRA_PASSWORD=secret\n");
  testing::internal::CaptureStdout();
  // APP_PORT is set in both places and the environment's 7000 wins over 9000. APP_ENV comes from
  // the file alone and VORRA_ENERGY from the environment alone.
  auto c = config::LoadConfig(In(dir.path(), {{"APP_PORT", "7000"}, {"VORRA_ENERGY", "energy.example"}}));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(c->AppPort, "7000");
  EXPECT_EQ(c->AppEnv, "pro");
  EXPECT_EQ(c->VorraEnergy, "energy.example");
  EXPECT_EQ(config::VORRA_ENERGY(), "energy.example");
  EXPECT_EQ(config::VORRA_USER(), "file-user");
  // Held only as the MD5 of the password's bytes.
  EXPECT_EQ(config::VORRA_PASSWORD(), "5eb65d433a752f20d1da4eb86c784c8a");
  // The generic getter gives the digest too, so neither accessor returns the password as written.
  EXPECT_EQ(config::Get("VORRA_PASSWORD"), "5eb65d433a752f20d1da4eb86c784c8a");
}

// Each input line shows one rule: export and blanks around the equals sign are dropped, double
// quotes turn \n into a line break and protect #, single quotes keep $ literally, and a # after a
// blank starts a comment. The first equals sign splits, so G is a=b, and the carriage return is
// removed.
TEST(EnvFile, Forms) {
  auto v = config::ParseEnv(
      "# comment\n"
      "export A=1\n"
      "B = two words \n"
      "C=\"quoted # not a comment\\nnext\"\n"
      "D='single $literal'\n"
      "E=value # trailing comment\n"
      "F=\n"
      "not a line\n"
      "G=a=b\r\n");
  EXPECT_EQ(v["A"], "1");
  EXPECT_EQ(v["B"], "two words");
  EXPECT_EQ(v["C"], "quoted # not a comment\nnext");
  EXPECT_EQ(v["D"], "single $literal");
  EXPECT_EQ(v["E"], "value");
  EXPECT_EQ(v["F"], "");
  EXPECT_EQ(v["G"], "a=b");
  // count is used because operator[] would insert the missing key.
  EXPECT_EQ(v.count("not a line"), 0u);
}

}  // namespace
