#pragma once
// Captures the plain standard-error log lines and the structured log entries while a test runs.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"

namespace xlogtest {

class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(entry);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits until `needle` has been written at least `times` times.
  bool WaitFor(std::string_view needle, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(needle) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Redirects both the plain log and the structured logger for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    logger::Stderr().SetSink(sink_);
    logger::Options o;
    o.sink = sink_;
    logger::Install(o);
  }
  ~LogCapture() {
    logger::Stderr().SetSink(nullptr);
    logger::Install(logger::Options{});
  }
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

}  // namespace xlogtest
