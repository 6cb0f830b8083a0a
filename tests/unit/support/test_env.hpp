#pragma once
// Where the unit tests find the test stores. The test runner (scripts/test) starts them on their own ports
// in a temporary folder and exports these variables; a test that needs a store skips when it is not set.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testenv {

// Value of the environment variable, or "" when unset.
std::string Get(const char* name);

// True when the test runner promised the stores (VT_TEST_STORES=1): a missing address is then a failure.
bool StoresRequired();

}  // namespace testenv

// Declares `var` with the value of environment variable `name`; when it is unset the test is skipped, or
// fails when the runner promised the stores. Use inside a test body or fixture SetUp.
#define VT_REQUIRE_ENV(var, name)                                                             \
  const std::string var = ::testenv::Get(name);                                               \
  if (var.empty()) {                                                                          \
    if (::testenv::StoresRequired()) GTEST_FAIL() << "test store not configured: " << (name); \
    GTEST_SKIP() << "test store not configured: " << (name);                                  \
  }

namespace testenv {

// A fresh empty folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testenv
