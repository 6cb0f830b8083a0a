#pragma once
// Fuzz targets drop log lines: the parsers log every damaged input, which is nearly every input here.
#include <memory>

#include "logger/logger.hpp"

namespace fuzzsupport {

class NullSink : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

inline void silenceLogs() {
  logger::Options options;
  options.sink = std::make_shared<NullSink>();
  logger::Install(options);
}

}  // namespace fuzzsupport
