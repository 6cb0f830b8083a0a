/*
 * Starts one fake server for a whole test suite, points the client's configuration at it and
 * returns the client's process-wide hooks to a known state around each test. The suite set-up
 * fills the settings map first, because loading the configuration reads it through a lookup. Each
 * test then resets the fake before it scripts answers, which the two JSON builders at the end help
 * to write.
 */
#include "support/platform/platform_fixture.hpp"

#include "config/config.hpp"
#include "repositories/api/vorra_pro/login.hpp"
#include "repositories/api/vorra_pro/request.hpp"
#include "support/test_env.hpp"
#include "utils/httpClient/http_client.hpp"

namespace testfake {

std::map<std::string, std::string>& PlatformTest::settings() {
  static std::map<std::string, std::string> s;
  return s;
}

void PlatformTest::SetUpTestSuite() {
  // A fake that cannot start fails every test of the suite (in SetUp): a failure in the suite's set-up
  // itself would only mark them skipped.
  try {
    fake_ = std::make_unique<FakePlatform>();
  } catch (const std::exception& e) {
    startError() = e.what();
    return;
  }
  // Assigning the whole map also drops whatever an earlier suite in the process left in it.
  settings() = {{"VORRA_ENERGY", fake_->host()},
                {"VORRA_OSS", fake_->host()},
                {"VORRA_DOWNLOAD", "https://" + fake_->host()},
                {"VORRA_USER", "svc-account"},
                {"VORRA_PASSWORD", "s3cret"},
                {"SSL_CERT_FILE", fake_->caFile()}};
  // Static, so the folder outlives this function and is removed only at process exit.
  static testenv::TempDir emptyDir;  // no env files
  auto loaded = config::LoadConfig({.workDir = emptyDir.path(), .env = [](std::string_view key) {
                                      auto it = settings().find(std::string(key));
                                      return it == settings().end() ? std::nullopt
                                                                    : std::optional<std::string>(it->second);
                                    }});
  ASSERT_TRUE(loaded.has_value());
}

void PlatformTest::TearDownTestSuite() {
  fake_.reset();
}

void PlatformTest::SetUp() {
  // The failure macro returns from here, so the null fake_ is not dereferenced below, and the test
  // body does not run.
  if (!fake_) GTEST_FAIL() << "fake platform: " << startError();
  fake_->Reset();
  vorra_pro::SetLoginInfo({});
  vorra_pro::VorraHttpInit();
  // The hook holds a pointer to this fixture, so TearDown must replace it before the object goes
  // away.
  vorra_pro::sleepFor = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
  vorra_pro::platformTimeout = std::chrono::seconds(10);
  log_ = std::make_shared<CapturedLog>();
  logger::Install({.production = false, .sink = log_});
}

void PlatformTest::TearDown() {
  vorra_pro::sleepFor = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  vorra_pro::platformTimeout = std::chrono::seconds(180);
  httpClient::reLogin = [] { return std::string(); };
  logger::Install({});
}

boost::json::object PlatformTest::Answer(boost::json::value body) {
  return {{"json", std::move(body)}};
}

boost::json::object PlatformTest::Envelope(int code, boost::json::value result, std::string_view message,
                                           uint64_t total) {
  // The success flag follows from the code alone: 200 gives true, 500 gives false, whatever the
  // result holds.
  return {{"code", code},
          {"message", message},
          {"result", std::move(result)},
          {"success", code == 200},
          {"total", total}};
}

}  // namespace testfake
