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
#include "platform/fake_platform.hpp"

namespace testfake {

class CapturedLog : public logger::Sink {
 public:
  void Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    entries_.emplace_back(entry);
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Entries that contain `text`.
  int Count(std::string_view text);
  bool Mentions(std::string_view text) { return Count(text) > 0; }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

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
