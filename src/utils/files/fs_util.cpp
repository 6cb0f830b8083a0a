/*
 * Works out paths as plain text and wraps the POSIX calls that make directories and write files.
 * The path functions never touch the disk; joinPath glues its parts together and leaves the
 * tidying to cleanPath. The file functions fit together in order: createFile yields a UniqueFd,
 * writeAll sends bytes to its descriptor, and close reports a late failure that the destructor
 * would drop. Failures are returned as an osError naming the operation and the path.
 */
#include "utils/files/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace files::detail {

Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

// "a/./b/../c" becomes "a/c". A ".." with nothing left to undo is dropped from a rooted path
// ("/../x" is "/x") but kept in a relative one ("../../x" stays as it is).
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Returns a view into path, valid only as long as the caller's text. "a.tar.gz" gives ".gz",
// "dir.d/file" gives nothing.
std::string_view extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

Status mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(osError("mkdir", path, ENOTDIR));
  }
  // Without the trim, the parent of "a/b/" would come out as "a/b" itself.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, because lstat may overwrite errno.
    const int err = errno;
    // Somebody else may have made it in the meantime.
    if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(osError("mkdir", trimmed, err));
  }
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close(const std::string& path) {
  // Given up before the close, so that the destructor cannot close the same number again when it
  // may already belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(osError("close", path, errno));
  return {};
}

Result<UniqueFd> createFile(const std::string& path, bool noFollow) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  return UniqueFd(fd);
}

Status writeAll(int fd, const void* data, std::size_t size, const std::string& path) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // write may take fewer bytes than asked: with 10 to go and 4 taken, the next round sends the
    // remaining 6.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace files::detail
