/*
 * Reads the test environment variables and manages uniquely named temporary folders.
 */
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace testenv {

std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool StoresRequired() {
  return Get("VT_TEST_STORES") == "1";
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto candidate = std::filesystem::temp_directory_path() / ("vt-test-" + std::to_string(rd()));
    // False means the name already exists, so the loop draws another number instead of sharing a
    // folder.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testenv
