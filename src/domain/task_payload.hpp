#pragma once
// The envelope of a task queue message: {"type": ..., "payload": {...}}, and the helpers the task records
// share: the check of their object id and the "field:value" text the worker prints when a task starts.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/json_fields.hpp"

namespace domain {

// The envelope reduced to its type, read before the record is decoded.
struct TaskPayloadBase {
  std::string type;
  VT_JSON_FIELDS(TaskPayloadBase, type)
};

template <class T>
struct TaskPayload {
  std::string type;
  T payload{};
  VT_JSON_FIELDS(TaskPayload, type, payload)
};

namespace taskfmt {

// The forms a record's fields take in the start line: text as it is, lists in brackets, records in braces.
inline std::string Value(const std::string& s) {
  return s;
}
inline std::string Value(bool b) {
  return b ? "true" : "false";
}
inline std::string Value(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}
inline std::string ObjectID(const std::string& hex) {
  return "ObjectID(\"" + hex + "\")";
}

}  // namespace taskfmt

// Object ids travel as 24 hexadecimal characters. An empty id stands for the zero id; upper-case digits
// are accepted and kept in lower case. Anything else is refused, as the record would name no record.
inline Status NormalizeObjectID(std::string& id) {
  if (id.empty()) {
    id.assign(24, '0');
    return {};
  }
  if (id.size() != 24)
    return Fail("cannot unmarshal into an ObjectID, the length must be 24 but it is " +
                std::to_string(id.size()));
  if (!std::ranges::all_of(id, [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return Fail("cannot unmarshal into an ObjectID: invalid hexadecimal digits in \"" + id + "\"");
  std::ranges::transform(id, id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {};
}

// "{Type:task_X Payload:{...}}": the envelope with the field names of its record.
template <class T>
std::string FormatFields(const TaskPayload<T>& p) {
  return "{Type:" + p.type + " Payload:" + FormatFields(p.payload) + "}";
}

}  // namespace domain
