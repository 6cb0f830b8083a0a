#pragma once
// Facade entries of the device file call lists; tests may replace them.
#include <functional>

#include "repositories/redis/device_call.hpp"

namespace repositories {

inline std::function<decltype(redis::CreateCallFileTaskList)> CreateBatchDownloadCallFileTaskList =
    redis::CreateCallFileTaskList;
inline std::function<decltype(redis::GetCallFileTaskStandbyList)> GetBatchDownloadCallFileTaskStandbyList =
    redis::GetCallFileTaskStandbyList;
inline std::function<decltype(redis::GetCallFileTaskFailedList)> GetBatchDownloadCallFileTaskFailedList =
    redis::GetCallFileTaskFailedList;
inline std::function<decltype(redis::UpdateCallFileResult)> UpdateBatchDownloadCallFileResult =
    redis::UpdateCallFileResult;
inline std::function<decltype(redis::DeleteCallFileTaskList)> DeleteBatchDownloadCallFileTaskList =
    redis::DeleteCallFileTaskList;

}  // namespace repositories
