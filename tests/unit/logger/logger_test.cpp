/*
 * Checks what the logger writes by swapping its output for an in-memory capture and reading the
 * captured entries back as JSON or as text. The fixture holds one capture per test, installs it in
 * production or development mode when the test asks, and puts default options back afterwards,
 * because the installed logger is shared by the whole process. The remaining tests cover choosing
 * the mode from a name, a separate stderr logger with its own sink, and the short text form of
 * durations.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <mutex>

#include <regex>
#include "support/log_capture.hpp"

#include "logger/encoding.hpp"
#include "logger/logger.hpp"

namespace {

using Capture = testenv::LogCapture;

struct LoggerTest : testing::Test {
  std::shared_ptr<Capture> sink = std::make_shared<Capture>();
  void Use(bool production) {
    logger::Options o;
    o.production = production;
    o.sink = sink;
    logger::Install(o);
  }
  // Runs even after a failed ASSERT, so a later test cannot write into this test's sink.
  void TearDown() override { logger::Install({}); }
};

TEST_F(LoggerTest, ProductionIsJsonWarnAndAboveWithItsKeys) {
  Use(true);
  logger::Log().Info("dropped");
  logger::Log().Debug("dropped");
  logger::Std().Println("dropped too");
  // The + 1 gives the line on which the Warn call starts, so nothing may be inserted between these
  // two statements.
  const int warnLine = __LINE__ + 1;
  logger::Log().Warn("careful", {logger::String("sn", "S1"), logger::Int("n", 3),
                                 logger::Duration("took", std::chrono::milliseconds(1500))});
  ASSERT_EQ(sink->entries.size(), 1u);
  const std::string& line = sink->entries[0];
  EXPECT_EQ(line.back(), '\n');
  auto v = boost::json::parse(line).as_object();
  // A parsed object is iterated in the order of its text, so the comparison pins the order of the
  // keys as well as their names.
  std::vector<std::string> keys;
  for (auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "sn", "n", "took"}));
  EXPECT_EQ(v["level"], "warn");
  EXPECT_TRUE(v["ts"].is_double());
  EXPECT_EQ(v["msg"], "careful");
  // JSON carries a duration as a number of seconds, 1500 ms as 1.5; the console format writes
  // "1.5s" instead.
  EXPECT_DOUBLE_EQ(v["took"].as_double(), 1.5);
  EXPECT_EQ(v["caller"].as_string(), std::string("logger/logger_test.cpp:") + std::to_string(warnLine));
}

TEST_F(LoggerTest, ErrorEntriesCarryAStackTrace) {
  Use(true);
  logger::Log().Error("boom", {logger::Err(Error("cause"))});
  auto v = boost::json::parse(sink->entries.at(0)).as_object();
  EXPECT_EQ(v["err"], "cause");
  EXPECT_TRUE(v.contains("stacktrace"));
  // The stack trace is the last key.
  EXPECT_EQ((v.end() - 1)->key(), "stacktrace");
}

TEST_F(LoggerTest, ProductionSamplesPerLevelAndMessage) {
  Use(true);
  // Level and message together pick the sampling counter. "other" and the error "same" therefore
  // count from zero and, with 3 entries each, stay below the limit of 100.
  for (int i = 0; i < 250; ++i) logger::Log().Warn("same");
  for (int i = 0; i < 3; ++i) logger::Log().Warn("other");
  for (int i = 0; i < 3; ++i) logger::Log().Error("same");
  size_t same = 0, other = 0, errors = 0;
  for (auto& e : sink->entries) {
    auto v = boost::json::parse(e).as_object();
    // The level is tested first because the errors share the text "same" with the warnings.
    if (v["level"] == "error")
      ++errors;
    else if (v["msg"] == "same")
      ++same;
    else
      ++other;
  }
  // The first 100 of the second, then every 100th: the 200th. (The loop runs well within one second.)
  EXPECT_EQ(same, 101u);
  EXPECT_EQ(other, 3u);
  EXPECT_EQ(errors, 3u);
}

TEST_F(LoggerTest, DevelopmentIsConsoleDebugAndAbove) {
  Use(false);
  logger::Log().Debug(
      "shown", {logger::String("path", "/ping"), logger::Duration("d", std::chrono::milliseconds(1500))});
  logger::Std().Println("a plain line\n");
  logger::Sugar().Infof("x={} y={}", 1, "two");
  logger::Sugar().Warnln("joined", 3, "words");
  ASSERT_EQ(sink->entries.size(), 4u);
  // Tabs separate time, level, caller, message and fields. The caller's line number is matched
  // loosely, so this test survives edits above it.
  std::regex first(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\tDEBUG\tlogger/logger_test\.cpp:\d+\tshown\t\{"path": "/ping", "d": "1\.5s"\}\n$)");
  EXPECT_TRUE(std::regex_match(sink->entries[0], first)) << sink->entries[0];
  EXPECT_NE(sink->entries[1].find("\tINFO\t"), std::string::npos);
  EXPECT_NE(sink->entries[1].find("\ta plain line\n"), std::string::npos);
  EXPECT_NE(sink->entries[2].find("\tx=1 y=two\n"), std::string::npos);
  EXPECT_NE(sink->entries[3].find("\tWARN\t"), std::string::npos);
  EXPECT_NE(sink->entries[3].find("\tjoined 3 words\n"), std::string::npos);
}

TEST(LoggerInit, OnlyExactlyProSelectsProduction) {
  struct Case {
    const char* env;
    bool infoShown;
  };
  // Info being enabled is the sign of development mode, since production starts at Warn.
  for (Case c : {Case{"pro", false}, Case{"prod", true}, Case{"PRO", true}, Case{"dev", true}}) {
    ASSERT_TRUE(logger::Init(c.env));
    EXPECT_EQ(logger::Log().Enabled(logger::Level::Info), c.infoShown) << c.env;
  }
  // There is no fixture here to undo Init, so the test does it itself.
  logger::Install({});
}

TEST(StderrLogger, PrefixesLocalDateAndTime) {
  auto sink = std::make_shared<Capture>();
  logger::Stderr().SetSink(sink);
  logger::Stderr().Println("Exists Bucket:");
  // Detached before the assertions, so that a failing one cannot leave the capture attached.
  logger::Stderr().SetSink(nullptr);
  ASSERT_EQ(sink->entries.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(sink->entries[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Exists Bucket:\n$)")));
}

TEST(Durations, ReadLikeTheUsualShortForm) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // Leading zero units are dropped but inner ones stay: 90 s is "1m30s", while 3601 s is "1h0m1s".
  for (Case c : {Case{0ns, "0s"}, Case{999ns, "999ns"}, Case{1500ns, "1.5µs"}, Case{250ms, "250ms"},
                 Case{1500ms, "1.5s"}, Case{90s, "1m30s"}, Case{3601s, "1h0m1s"}, Case{-2s, "-2s"}}) {
    EXPECT_EQ(logger::FormatDuration(c.d), c.text);
  }
}

}  // namespace
