#pragma once
// One page of a list endpoint: the rows, the paging asked for and the number of all matching rows.
#include <cstdint>
#include <vector>

#include "dto/json_fields.hpp"

namespace domain {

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
