#pragma once
// The response envelope every REST handler answers with:
//   {"code":0,"message":"success","data":...,"traceId":"...","timestamp":1700000000000}
// and its four answers: Success (200, code 0), Fail (400, code 1), Forbidden (403), Error (500).
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "http/context.hpp"
#include "logger/logger.hpp"

namespace controllers {

// The request's "X-Trace-Id" when present and not empty; otherwise a fresh UUID v4, also set as the
// response's "X-Trace-Id" header.
std::string TraceID(http::Context& c);

::Status Success(http::Context& c, const boost::json::value& data = nullptr,
                 std::optional<std::string_view> message = std::nullopt);
::Status Fail(http::Context& c, std::string_view message);
::Status Forbidden(http::Context& c, std::optional<std::string_view> message = std::nullopt);
::Status Error(http::Context& c, std::string_view message);

// Answer texts the feature controllers share.
inline constexpr std::string_view kInvalidPara = "Invalid request para";
inline constexpr std::string_view kInvalidId = "Invalid request para :id";
inline constexpr std::string_view kInvalidBody = "Invalid request body";
inline constexpr std::string_view kReadFailed = "Database read failed. (MongoDb)";
inline constexpr std::string_view kWriteFailed = "Database write failed. (MongoDb)";
inline constexpr std::string_view kDeleteFailed = "Database delete failed. (MongoDb)";

// How a failed operation (a store, the platform, the identity service, bad input) is answered: the
// envelope's message, and the log line written with the cause first.
struct Failure {
  std::string_view answer;
  std::string_view log = {};  // none when empty
  logger::Level level = logger::Level::Error;
  unsigned status = 500;  // 500 Error, 400 Fail, 403 Forbidden
};

// The one answer to a failure: logs `f.log` at `f.level` with `err`, then answers `f.answer`.
::Status Failed(http::Context& c, const ::Error& err, const Failure& f);

}  // namespace controllers
