#pragma once
// Path and file-descriptor helpers shared by the extractors and the listing.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/error.hpp"

namespace files::detail {

// "op path: reason", the reason being the system's text in lower case ("open x: no such file or directory").
Error osError(std::string_view op, const std::string& path, int err);

// Lexical clean-up of a slash-separated path: repeated slashes, "." and resolvable ".." go away.
std::string cleanPath(std::string_view path);
// a + "/" + b, cleaned; an empty part is left out.
std::string joinPath(std::string_view a, std::string_view b);
// The last element of the path ("" stays "."), and the extension: from the last "." after the last "/".
std::string baseName(std::string_view path);
std::string_view extension(std::string_view path);

// mkdir -p with `mode` for what is created (the process's mask applies).
Status mkdirAll(const std::string& path, unsigned mode);

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports a failed close (a write error can surface only there).
  Status close(const std::string& path);

 private:
  int fd_ = -1;
};

// Creates or truncates a file with mode 0666 (less the mask). With noFollow a symbolic link in its place
// is refused instead of followed.
Result<UniqueFd> createFile(const std::string& path, bool noFollow);
Status writeAll(int fd, const void* data, std::size_t size, const std::string& path);

}  // namespace files::detail
