/*
 * Holds one replaceable std::function for each auto-update operation, initially bound to the
 * mongo, redis or minio function of the same name. A caller that goes through the variable follows
 * whatever is assigned to it, while code that calls the underlying function directly is
 * unaffected. Because the variables are inline, each is a single object for the whole program, so
 * a replacement stays in force in all translation units until it is assigned back.
 */
#pragma once
// Facade entries of the auto-update configuration: its MongoDB collections, the Redis list of workbooks
// and the object-store operations on the workbook bucket. Tests may replace them.
#include <functional>

#include "repositories/mongo/auto_update.hpp"
#include "repositories/redis/auto_update.hpp"
#include "utils/minio/minio.hpp"

namespace repositories {

// decltype takes the signature from the declaration, so this type follows a changed parameter list
// by itself. The function must not be overloaded, because decltype of an overload set does not
// compile, and default arguments are lost: a call through the variable passes every argument.
inline std::function<decltype(mongo::GetAutoUpdateConfigOption)> GetAutoUpdateConfigOption =
    mongo::GetAutoUpdateConfigOption;
inline std::function<decltype(mongo::GetAutoUpdatePackages)> GetAutoUpdatePackages =
    mongo::GetAutoUpdatePackages;
inline std::function<decltype(mongo::CreateAutoUpdatePackage)> CreateAutoUpdatePackage =
    mongo::CreateAutoUpdatePackage;
inline std::function<decltype(mongo::UpdateAutoUpdatePackage)> UpdateAutoUpdatePackage =
    mongo::UpdateAutoUpdatePackage;
inline std::function<decltype(mongo::DeleteAutoUpdatePackage)> DeleteAutoUpdatePackage =
    mongo::DeleteAutoUpdatePackage;
inline std::function<decltype(mongo::GetAutoUpdateCellixVersion)> GetAutoUpdateCellixVersion =
    mongo::GetAutoUpdateCellixVersion;
inline std::function<decltype(mongo::UpdateAutoUpdateCellixVersion)> UpdateAutoUpdateCellixVersion =
    mongo::UpdateAutoUpdateCellixVersion;
inline std::function<decltype(mongo::DeleteAutoUpdateCellixVersion)> DeleteAutoUpdateCellixVersion =
    mongo::DeleteAutoUpdateCellixVersion;
inline std::function<decltype(mongo::GetAutoUpdateConfig)> GetAutoUpdateConfig = mongo::GetAutoUpdateConfig;
inline std::function<decltype(mongo::UpdateAutoUpdateConfig)> UpdateAutoUpdateConfig =
    mongo::UpdateAutoUpdateConfig;
inline std::function<decltype(mongo::DeleteAutoUpdateConfig)> DeleteAutoUpdateConfig =
    mongo::DeleteAutoUpdateConfig;
inline std::function<decltype(mongo::CreateAutoUpdateSpecialConfig)> CreateAutoUpdateSpecialConfig =
    mongo::CreateAutoUpdateSpecialConfig;
inline std::function<decltype(mongo::DeleteAutoUpdateSpecialConfig)> DeleteAutoUpdateSpecialConfig =
    mongo::DeleteAutoUpdateSpecialConfig;

inline std::function<decltype(redis::RefreshAutoUpdateConfigFileInfo)> RefreshAutoUpdateConfigFileInfo =
    redis::RefreshAutoUpdateConfigFileInfo;
inline std::function<decltype(redis::GetAutoUpdateConfigFileInfoTotal)> GetAutoUpdateConfigFileInfoTotal =
    redis::GetAutoUpdateConfigFileInfoTotal;
inline std::function<decltype(redis::GetAutoUpdateConfigFileInfoByPage)> GetAutoUpdateConfigFileInfoByPage =
    redis::GetAutoUpdateConfigFileInfoByPage;

// These names carry no auto-update prefix, so a replacement is seen by all callers of the entry,
// whatever bucket they work on.
inline std::function<decltype(minio::EnsureBucket)> EnsureBucket = minio::EnsureBucket;
inline std::function<decltype(minio::UploadFileToBucket)> UploadFileToBucket = minio::UploadFileToBucket;
inline std::function<decltype(minio::GetObjectFromBucket)> GetObjectFromBucket = minio::GetObjectFromBucket;
inline std::function<decltype(minio::ListFilesObjectFromBucket)> ListFilesObjectFromBucket =
    minio::ListFilesObjectFromBucket;

}  // namespace repositories
