#include "taskQueue/dispatch.hpp"

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logger/logger.hpp"

namespace taskQueue {

namespace {

Handling failure(Error e) {
  return {Handling::Outcome::Failed, std::move(e)};
}

// "task_SiteAnalysis" is "SiteAnalysis" in the failure text.
std::string_view shortName(std::string_view type) {
  if (type.starts_with("task_")) type.remove_prefix(5);
  return type;
}

// Runs the handler, turning an exception into an error so that a throwing handler is one failed task.
Status runHandler(const TaskTypes::Handler& fn, std::string_view id, std::string_view payload,
                  const std::stop_token& stop) {
  try {
    return fn(id, payload, stop);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("the handler threw an unknown exception");
  }
}

}  // namespace

void PrintProcessing(std::string_view id, std::string_view fields) {
  logger::Std().Println(fmt::format("Processing task {}: {}", id, fields));
}

void PrintSkipped(std::string_view id, std::string_view why) {
  logger::Std().Println(fmt::format("Skipping task {}: {}", id, why));
}

Handling handleTaskQueueMsg(const TaskTypes& types, const redisx::XMessage& msg,
                            const std::stop_token& stop) {
  auto field = msg.Values.find("payload");
  if (field == msg.Values.end())
    return failure(Error("unmarshal base error - the message has no \"payload\" field"));
  const std::string& text = field->second;
  Result<domain::TaskPayloadBase> base;
  try {
    base = jsonfields::Decode<domain::TaskPayloadBase>(text);
  } catch (const std::exception& e) {
    base = Fail(std::string("json: cannot decode: ") + e.what());
  }
  if (!base) return failure(Error::WrapText("unmarshal base error - " + base.error().message, base.error()));

  const std::string& type = base->type;
  const TaskTypes::Handler* handler = types.Find(type);
  if (handler == nullptr) {
    logger::Std().Println("Unknown task type: " + type);
    return {};
  }
  const Status st = *handler ? runHandler(*handler, msg.ID, text, stop)
                             : Fail(fmt::format("no handler is installed for {}", type));
  if (st) return {};
  if (st.error().Is(kInterrupted)) return {Handling::Outcome::Interrupted, st.error()};
  if (st.error().Is(kBadPayload))
    return failure(Error::WrapText("unmarshal payload error - " + st.error().message, st.error()));
  return failure(Error::WrapText(
      fmt::format("handle task {} error - {}", shortName(type), st.error().message), st.error()));
}

}  // namespace taskQueue
