#pragma once
// The one log sink of the unit tests: it keeps every entry, for tests that check what was logged.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.hpp"

namespace testenv {

class LogCapture : public logger::Sink {
 public:
  void Write(std::string_view e) override {
    std::lock_guard l(mu);
    entries.emplace_back(e);
  }

  // A copy, safe while other threads still log.
  std::vector<std::string> Entries() const {
    std::lock_guard l(mu);
    return entries;
  }
  // Every entry, in order, as one text.
  std::string Text() const {
    std::string out;
    for (const auto& e : Entries()) out += e;
    return out;
  }
  // Entries that contain `needle`.
  size_t Count(std::string_view needle) const { return Count({needle}); }
  // Entries that contain every one of the parts.
  size_t Count(std::initializer_list<std::string_view> parts) const {
    size_t n = 0;
    for (const auto& e : Entries()) {
      bool all = true;
      for (auto p : parts) all = all && e.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  bool Mentions(std::string_view needle) const { return Count(needle) > 0; }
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

  // Public for tests that read the entries after every writer has ended.
  mutable std::mutex mu;
  std::vector<std::string> entries;
};

// Sends both the plain standard-error lines and the structured logger to one capture while it lives.
class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    logger::Stderr().SetSink(sink_);
    logger::Options o;
    o.sink = sink_;
    logger::Install(o);
  }
  ~ScopedLogCapture() {
    logger::Stderr().SetSink(nullptr);
    logger::Install(logger::Options{});
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  LogCapture& operator*() { return *sink_; }
  LogCapture* operator->() { return sink_.get(); }
  std::shared_ptr<LogCapture> Sink() const { return sink_; }

 private:
  std::shared_ptr<LogCapture> sink_ = std::make_shared<LogCapture>();
};

}  // namespace testenv
