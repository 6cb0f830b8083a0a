#include "controllers/response.hpp"

#include <chrono>

#include <boost/json/serializer.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logger/logger.hpp"

namespace controllers {

namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewUuid() {
  // One generator per thread, seeded once from the system's entropy: the generator is not safe to share,
  // and a trace id needs no fresh system entropy per request (which costs a system call each).
  thread_local boost::uuids::random_generator_mt19937 gen;
  return boost::uuids::to_string(gen());
}

// Appends the JSON text of a value, or of a string when `text` is given, without a copy of either.
void AppendJson(std::string& out, const boost::json::value* value, std::string_view text = {}) {
  boost::json::serializer sr;
  if (value != nullptr)
    sr.reset(value);
  else
    sr.reset(text);
  char buf[2048];
  while (!sr.done()) out.append(sr.read(buf));
}

// The envelope is written straight into the body, keys in their fixed order: the same text that
// serializing the object would give, without building the object and copying `data` into it.
::Status Answer(http::Context& c, unsigned status, int code, std::string_view message,
                const boost::json::value* data) {
  std::string body;
  body.reserve(160);
  body += "{\"code\":";
  body += std::to_string(code);
  body += ",\"message\":";
  AppendJson(body, nullptr, message);
  if (data != nullptr) {
    body += ",\"data\":";
    AppendJson(body, data);
  }
  body += ",\"traceId\":";
  AppendJson(body, nullptr, TraceID(c));
  body += ",\"timestamp\":";
  body += std::to_string(NowMillis());
  body += '}';
  c.Status(status);
  return c.Send(std::move(body), "application/json");
}

}  // namespace

std::string TraceID(http::Context& c) {
  std::string_view given = c.Get("X-Trace-Id");
  if (!given.empty()) return std::string(given);
  std::string id = NewUuid();
  c.Set("X-Trace-Id", id);
  return id;
}

::Status Success(http::Context& c, const boost::json::value& data, std::optional<std::string_view> message) {
  return Answer(c, 200, 0, message.value_or("success"), &data);
}

::Status Fail(http::Context& c, std::string_view message) {
  return Answer(c, 400, 1, message, nullptr);
}

::Status Forbidden(http::Context& c, std::optional<std::string_view> message) {
  return Answer(c, 403, 403, message.value_or("forbidden"), nullptr);
}

::Status Error(http::Context& c, std::string_view message) {
  return Answer(c, 500, 500, message, nullptr);
}

::Status Failed(http::Context& c, const ::Error& err, const Failure& f) {
  if (!f.log.empty()) {
    auto& log = logger::Log();
    switch (f.level) {
      case logger::Level::Debug:
      case logger::Level::Info:
        log.Info(f.log, {logger::Err(err)});
        break;
      case logger::Level::Warn:
        log.Warn(f.log, {logger::Err(err)});
        break;
      default:
        log.Error(f.log, {logger::Err(err)});
        break;
    }
  }
  if (f.status == 400) return Fail(c, f.answer);
  if (f.status == 403) return Forbidden(c, f.answer);
  return Error(c, f.answer);
}

}  // namespace controllers
