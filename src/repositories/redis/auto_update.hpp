#pragma once
// The listing of stored configuration workbooks, cached in the Redis list
// "vorratoolbox:autoUpdateConfig:fileInfo": one JSON-encoded store entry per element, in the store's
// listing order (ascending key).
#include <cstdint>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "utils/minio/minio.hpp"

namespace redis {

inline constexpr std::string_view kAutoUpdateConfigFileInfoKey = "vorratoolbox:autoUpdateConfig:fileInfo";

// Replaces the list with the listing in one transaction, so a reader never sees it half-filled or doubled.
Status RefreshAutoUpdateConfigFileInfo(const std::vector<minio::MinioFileObject>& listing);
Result<int64_t> GetAutoUpdateConfigFileInfoTotal();
// Page `page` (from 1) of `size` entries counted from the end of the list, last-listed first.
Result<std::vector<minio::MinioFileObject>> GetAutoUpdateConfigFileInfoByPage(uint64_t page, uint64_t size);

// The list range [stop, start] that holds page `page` of `size` among `length` entries, or the page's
// error. Checked arithmetic: no page or size, however large, wraps around.
struct PageRange {
  int64_t stop = 0;
  int64_t start = 0;
};
Result<PageRange> AutoUpdateConfigFilePageRange(uint64_t page, uint64_t size, int64_t length);

}  // namespace redis
