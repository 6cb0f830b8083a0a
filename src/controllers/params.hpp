#pragma once
// Reading request input the same way in every controller: JSON bodies whose keys match without regard to
// letter case, positive-integer query parameters, days, ":id" path parameters, and list paging.
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include <boost/json/parse.hpp>

#include "domain/json_fields.hpp"
#include "domain/object_id.hpp"
#include "http/context.hpp"

namespace controllers {

// The body read as a JSON object into T, its keys matched to T's without regard to letter case; nothing
// when it is not JSON, not an object, or a key holds a value of the wrong type. Keys the body lacks keep
// T's defaults.
template <class T>
std::optional<T> ReadBody(const http::Context& c) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(c.Body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  T out{};
  try {
    jsonfields::FoldKeys<T>(v);
    jsonfields::Read(v, out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// A query parameter that must be a positive decimal integer (no sign, no blanks, within int64); absent or
// empty takes `fallback`. Nothing when it is anything else.
std::optional<int64_t> PositiveQuery(const http::Context& c, std::string_view name, int64_t fallback);

// The list page's query: "pageNum" (default 1) and "pageSize" (default 20), both positive integers, and
// the number of rows to skip, (pageNum - 1) * pageSize, which must not overflow. Nothing when any of it
// fails; callers answer Fail "Invalid request para".
struct PageQuery {
  int64_t pageNum = 1;
  int64_t pageSize = 20;
  int64_t skip = 0;
};
std::optional<PageQuery> ReadPageQuery(const http::Context& c);

// The path parameter `name` (":id" by default) as an ObjectId; nothing when it is not 24 hex digits.
std::optional<domain::ObjectId> PathObjectId(const http::Context& c, std::string_view name = "id");

}  // namespace controllers
