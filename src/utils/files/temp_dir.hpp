#pragma once
// A scratch directory of its own under the system's temporary folder, removed with everything in it when
// its owner goes, on every way out.
#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace files {

class TempDir {
 public:
  // Creates "<temporary folder>/<prefix>XXXXXX" (mode 0700).
  static Result<TempDir> Make(std::string_view prefix);

  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace files
