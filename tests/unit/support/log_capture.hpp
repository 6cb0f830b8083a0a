#pragma once
// A log sink that keeps every entry, for tests that check what was logged.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace testenv {

class LogCapture : public logger::Sink {
 public:
  void Write(std::string_view e) override {
    std::lock_guard l(mu);
    entries.emplace_back(e);
  }
  std::mutex mu;
  std::vector<std::string> entries;
};

}  // namespace testenv
