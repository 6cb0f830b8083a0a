#pragma once
// One page of a list endpoint: the rows, the paging asked for and the number of all matching rows.
#include <concepts>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/json_fields.hpp"

namespace domain {

// Rows to skip before page `pageNum` of `pageSize` rows, (pageNum - 1) * pageSize; nothing when either is
// not positive or the product does not fit.
template <std::integral I>
std::optional<I> PageSkip(I pageNum, I pageSize) {
  if (pageNum <= 0 || pageSize <= 0) return std::nullopt;
  I skip = 0;
  if (__builtin_mul_overflow(pageNum - 1, pageSize, &skip)) return std::nullopt;
  return skip;
}

template <class T>
struct ResPage {
  std::vector<T> data;
  uint64_t pageSize = 0;
  uint64_t pageNum = 0;
  uint64_t total = 0;
};

// The JSON form, rows written by `row` (records that leave keys out write themselves).
template <class T, class RowWriter>
boost::json::object ToJson(const ResPage<T>& page, RowWriter row) {
  boost::json::array rows;
  rows.reserve(page.data.size());
  for (const auto& r : page.data) rows.push_back(row(r));
  return {{"data", std::move(rows)},
          {"pageSize", page.pageSize},
          {"pageNum", page.pageNum},
          {"total", page.total}};
}

}  // namespace domain
