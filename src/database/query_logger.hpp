#pragma once
// Logger of the PostgreSQL access layer: every statement is traced with its duration, row count and SQL;
// errors at Error, statements slower than the threshold at Warn, the rest at Info.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/error.hpp"
#include "logger/logger.hpp"

namespace database {

class QueryLogger {
 public:
  enum LogLevel : int { Silent = 1, ErrorLevel = 2, WarnLevel = 3, InfoLevel = 4 };

  // The tag in front of every query-log message.
  static constexpr std::string_view kTag = "[pgsql] ";

  explicit QueryLogger(const logger::SugaredLogger* sugar = nullptr, int level = InfoLevel,
                       std::chrono::nanoseconds slowThreshold = std::chrono::milliseconds(200))
      : sugar_(sugar), level_(level), slowThreshold_(slowThreshold) {}

  QueryLogger LogMode(int level) const {
    QueryLogger copy = *this;
    copy.level_ = level;
    return copy;
  }

  void Info(std::string_view msg) const;
  void Warn(std::string_view msg) const;
  void Error(std::string_view msg) const;

  // Called after each statement with its start, a callback yielding the SQL text and the row count, and
  // the statement's error (null on success).
  void Trace(std::chrono::steady_clock::time_point begin,
             const std::function<std::pair<std::string, int64_t>()>& fc, const ::Error* err) const;

  int level() const { return level_; }

 private:
  const logger::SugaredLogger& sugar() const { return sugar_ ? *sugar_ : logger::Sugar(); }

  const logger::SugaredLogger* sugar_;
  int level_;
  std::chrono::nanoseconds slowThreshold_;
};

}  // namespace database
