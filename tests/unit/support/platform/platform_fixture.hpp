#pragma once
// One fake platform per test process; every test starts from an empty login state, a clean fake, a
// recording clock seam and a captured log.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "support/log_capture.hpp"
#include "support/platform/fake_platform.hpp"

namespace testfake {

using CapturedLog = testenv::LogCapture;

class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static FakePlatform& fake() { return *fake_; }
  // Settings as the client reads them; tests may change one and put it back.
  static std::map<std::string, std::string>& settings();

  // The JSON answer {"json": body}.
  static boost::json::object Answer(boost::json::value body);
  // {"code": code, "message": message, "result": result, "success": ..., "total": total}
  static boost::json::object Envelope(int code, boost::json::value result = nullptr,
                                      std::string_view message = "", uint64_t total = 0);

  std::vector<std::chrono::milliseconds> sleeps_;
  std::shared_ptr<CapturedLog> log_;

 private:
  static inline std::unique_ptr<FakePlatform> fake_;
  static std::string& startError() {
    static std::string e;
    return e;
  }
};

}  // namespace testfake
