/*
 * Filters messages by level, where a higher level lets more through, and turns each finished
 * statement into at most one log line.
 */
#include "database/query_logger.hpp"

#include "logger/encoding.hpp"
#include "metrics/metrics.hpp"

namespace database {

void QueryLogger::Info(std::string_view msg) const {
  if (level_ >= InfoLevel) sugar().Infof("{}", msg);
}
void QueryLogger::Warn(std::string_view msg) const {
  if (level_ >= WarnLevel) sugar().Warnf("{}", msg);
}
void QueryLogger::Error(std::string_view msg) const {
  if (level_ >= ErrorLevel) sugar().Errorf("{}", msg);
}

// The error type is written ::Error because plain Error names the method inside this class.
void QueryLogger::Trace(std::chrono::steady_clock::time_point begin,
                        const std::function<std::pair<std::string, int64_t>()>& fc,
                        const ::Error* err) const {
  auto elapsed = std::chrono::steady_clock::now() - begin;
  auto [sql, rows] = fc();
  std::string duration = logger::FormatDuration(elapsed);
  // Failures are counted before the level check, so Silent hides the line but not the metric.
  if (err != nullptr) metrics::CountStoreError("postgresql");
  if (err != nullptr && level_ >= ErrorLevel) {
    // Tested first, so a slow failed statement is logged only as an error.
    sugar().Errorf("{}err={} duration={} rows={} sql={}", kTag, err->message, duration, rows, sql);
  } else if (elapsed > slowThreshold_ && level_ >= WarnLevel) {
    sugar().Warnf("{}slow sql duration={} rows={} sql={}", kTag, duration, rows, sql);
  } else if (level_ == InfoLevel) {
    sugar().Infof("{}duration={} rows={} sql={}", kTag, duration, rows, sql);
  }
}

}  // namespace database
