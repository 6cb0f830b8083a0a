/*
 * Builds the log field only when Info is enabled, and returns the next handler's status unchanged.
 */
#include "middleware/request_log.hpp"

#include "logger/logger.hpp"

namespace middleware {

::Status RequestLog(http::Context& c) {
  const auto& log = logger::Log();
  if (log.Enabled(logger::Level::Info)) log.Info("请求", {logger::String("path", c.Path())});
  return c.Next();
}

}  // namespace middleware
