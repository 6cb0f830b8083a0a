/*
 * Makes a uniquely named directory with mkdtemp and ties its life to a TempDir, where an empty
 * path_ means there is nothing to remove.
 */
#include "utils/files/temp_dir.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace files {

Result<TempDir> TempDir::Make(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(ec.message());
  std::string name = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr)
    return Fail(fmt::format("mkdir {}: {}", name, std::generic_category().message(errno)));
  return TempDir(std::move(name));
}

// Emptying the source keeps its destructor from deleting the directory that the new object now
// owns.
TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace files
