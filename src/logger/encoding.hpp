#pragma once
// The two entry encodings: JSON for production, console text for development.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace logger {

struct EntryView {
  Level level;
  std::string_view message;
  const std::vector<Field>& fields;
  std::string caller;
  std::string stack;  // empty unless the level carries a stack trace
  std::chrono::system_clock::time_point time;
};

// {"level":"warn","ts":1700000000.123,"caller":"dir/file.cpp:1","msg":"...",<fields>,"stacktrace":"..."}\n
std::string EncodeJson(const EntryView& e);
// 2024-01-02T15:04:05.123+0800<TAB>WARN<TAB>dir/file.cpp:1<TAB>message<TAB>{"k": "v"}\n[stack\n]
std::string EncodeConsole(const EntryView& e);

// A duration as text in the usual short form: "1.5s", "250ms", "3µs", "2m0.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

std::string_view LevelName(Level l);  // lower case

}  // namespace logger
