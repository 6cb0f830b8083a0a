#include "services/auto_update.hpp"

#include <chrono>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "cache/redisx/lease.hpp"
#include "jobs/auto_update_config_file.hpp"
#include "logger/logger.hpp"
#include "repositories/auto_update_facade.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace services {

std::string AutoUpdateConfigFileName(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format("【生产环境】自动升级配置表_{}_{:06d}.xlsx",
                     timeutil::Format("%Y%m%d", now, timeutil::Local()),
                     ((ns % 1000000) + 1000000) % 1000000);
}

Status CreateAutoUpdateConfigFile() {
  const std::string name = AutoUpdateConfigFileName(std::chrono::system_clock::now());
  const std::string key = std::string(jobs::configFileKeyPrefix) + name;
  if (auto st = jobs::CreateAutoUpdateConfigFile(name, jobs::kAutoUpdateBucket, key); !st) return st;
  // The workbook exists now; a failed relisting only delays its appearance in the list.
  if (auto st = refreshAutoUpdateConfigFileInfo(); !st)
    logger::Log().Warn("refreshAutoUpdateConfigFileInfo failed.", {logger::Err(st.error())});
  return {};
}

Status refreshAutoUpdateConfigFileInfo() {
  // Listing and storing under one lease: of two refreshes (two instances, or a request beside a new
  // workbook), the one that listed first also stores first, so an older listing never replaces a newer.
  auto lease = redisx::Lease::Acquire("vorratoolbox:autoUpdate:configFileRefresh",
                                      {.ttl = std::chrono::seconds(30), .wait = std::chrono::seconds(30)});
  if (!lease) return std::unexpected(lease.error());
  if (auto st = repositories::EnsureBucket(jobs::kAutoUpdateBucket); !st) return st;
  auto listing =
      repositories::ListFilesObjectFromBucket(jobs::kAutoUpdateBucket, jobs::configFileKeyPrefix, false);
  if (!listing) return std::unexpected(listing.error());
  // Workbooks only: a one-level listing also names each sub-folder (a name ending in "/"), and the local
  // store keeps an emptied folder as such an entry.
  std::erase_if(*listing,
                [](const minio::MinioFileObject& o) { return o.Key.empty() || o.Key.ends_with('/'); });
  return repositories::RefreshAutoUpdateConfigFileInfo(*listing);
}

Result<domain::AutoUpdateConfigFilePage> GetAutoUpdateConfigFileInfo(uint64_t page, uint64_t size) {
  auto total = repositories::GetAutoUpdateConfigFileInfoTotal();
  if (!total) return std::unexpected(total.error());
  if (*total <= 0) {
    if (auto st = refreshAutoUpdateConfigFileInfo(); !st) return std::unexpected(st.error());
    total = repositories::GetAutoUpdateConfigFileInfoTotal();
    if (!total) return std::unexpected(total.error());
  }
  domain::AutoUpdateConfigFilePage out{
      .pageSize = size, .pageNum = page, .total = static_cast<uint64_t>(std::max<int64_t>(*total, 0))};
  if (*total <= 0) return out;
  auto objects = repositories::GetAutoUpdateConfigFileInfoByPage(page, size);
  if (!objects) return std::unexpected(objects.error());
  out.data.reserve(objects->size());
  for (const auto& o : *objects) {
    const auto slash = o.Key.rfind('/');
    out.data.push_back(
        {.fileName = slash == std::string::npos ? o.Key : o.Key.substr(slash + 1),
         .key = o.Key,
         .lastModified = timeutil::Format(timeutil::kDateTimeLayout,
                                          std::chrono::time_point_cast<std::chrono::seconds>(o.LastModified),
                                          timeutil::Utc())});
  }
  return out;
}

Result<ChunkReader> DownloadAutoUpdateConfigFile(const std::string& fileName) {
  auto object = repositories::GetObjectFromBucket(jobs::kAutoUpdateBucket,
                                                  std::string(jobs::configFileKeyPrefix) + fileName);
  if (!object) return std::unexpected(object.error());
  if (auto info = object->Stat(); !info) return std::unexpected(info.error());
  auto held = std::make_shared<minio::Object>(std::move(*object));
  return ChunkReader([held](char* buf, size_t cap) { return held->Read(std::span<char>(buf, cap)); });
}

}  // namespace services
