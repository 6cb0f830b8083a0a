/*
 * Turns request text into checked values and returns nothing for bad input, leaving the answer to
 * the caller.
 */
#include "controllers/params.hpp"

#include <charconv>
#include <string>

#include "domain/res_page.hpp"

namespace controllers {

std::optional<int64_t> PositiveQuery(const http::Context& c, std::string_view name, int64_t fallback) {
  const std::string v = c.Query(name);
  if (v.empty()) return fallback > 0 ? std::optional<int64_t>(fallback) : std::nullopt;
  if (v.front() < '0' || v.front() > '9') return std::nullopt;  // from_chars takes a leading '-'
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Parsing stops at the first character that is no digit, so "12a" fails the end test; a number
  // beyond int64 sets `ec`, and "0" fails the last test.
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

std::optional<PageQuery> ReadPageQuery(const http::Context& c) {
  auto pageNum = PositiveQuery(c, "pageNum", 1);
  auto pageSize = PositiveQuery(c, "pageSize", 20);
  if (!pageNum || !pageSize) return std::nullopt;
  // Page 3 with 20 rows a page skips 40 rows.
  auto skip = domain::PageSkip(*pageNum, *pageSize);
  if (!skip) return std::nullopt;
  return PageQuery{*pageNum, *pageSize, *skip};
}

std::optional<domain::ObjectId> PathObjectId(const http::Context& c, std::string_view name) {
  auto id = domain::ObjectId::FromHex(c.Params(name));
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace controllers
