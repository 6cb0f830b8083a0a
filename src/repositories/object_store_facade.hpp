#pragma once
// Facade entry of the object store's downloads; tests may replace it.
#include <functional>
#include <string_view>

#include "utils/minio/minio.hpp"

namespace repositories {

inline std::function<Result<minio::Object>(std::string_view)> GetObject = minio::GetObject;

}  // namespace repositories
