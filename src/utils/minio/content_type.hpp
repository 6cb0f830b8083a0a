#pragma once
// Internal to minio: the content type stored with an uploaded file, from its name's extension.
#include <filesystem>
#include <string>

namespace minio {

// "application/octet-stream" when the extension is unknown.
std::string ContentTypeOf(const std::filesystem::path& file);

}  // namespace minio
