#pragma once
// The configuration workbooks: generation, the cached listing and the download.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "domain/auto_update.hpp"
#include "domain/error.hpp"
#include "utils/minio/minio.hpp"

namespace services {

// "【生产环境】自动升级配置表_<local YYYYMMDD>_<ns since the epoch mod 10^6, six digits>.xlsx"
std::string AutoUpdateConfigFileName(std::chrono::system_clock::time_point now);

Status CreateAutoUpdateConfigFile();
Result<domain::AutoUpdateConfigFilePage> GetAutoUpdateConfigFileInfo(uint64_t page, uint64_t size);
// Relists the bucket's workbooks into the Redis list.
Status refreshAutoUpdateConfigFileInfo();

// The workbook as a pull reader (each call fills up to `cap` bytes; 0 at the end). The object is checked
// first, so a missing one fails here, before an answer starts; dropping the reader closes the object.
using ChunkReader = std::function<Result<size_t>(char* buf, size_t cap)>;
Result<ChunkReader> DownloadAutoUpdateConfigFile(const std::string& fileName);

}  // namespace services
