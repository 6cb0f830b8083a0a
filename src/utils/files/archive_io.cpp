/*
 * Opens archive files for reading through libarchive and streams the current member's data into a
 * file, turning libarchive and system failures into Error values.
 */
#include "utils/files/archive_io.hpp"

#include <fcntl.h>

#include <cerrno>

namespace files::detail {

Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive read failed");
}

Result<OpenedArchive> OpenArchive(const std::string& path, void (*setup)(archive*)) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(osError("open", path, errno));
  archive* raw = archive_read_new();
  if (raw == nullptr) return Fail("archive: out of memory");
  // Read the number before fd is moved from. From the next line on, opened owns both the
  // descriptor and the reader, so each later return releases them.
  const int fdNum = fd.get();
  OpenedArchive opened(std::move(fd), raw);
  setup(raw);
  if (archive_read_open_fd(raw, fdNum, kCopyBufferSize) != ARCHIVE_OK)
    return std::unexpected(archiveError(raw));
  return opened;
}

// The buffer must not be empty: a zero-length read returns 0, which the loop takes for the
// member's end. On failure the partly written target is left in place.
Status copyEntryData(archive* a, const std::string& target, std::vector<char>& buffer, bool noFollow) {
  auto file = createFile(target, noFollow);
  if (!file) return std::unexpected(file.error());
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) return std::unexpected(archiveError(a));
    if (auto st = writeAll(file->get(), buffer.data(), static_cast<std::size_t>(n), target); !st) return st;
  }
  return file->close(target);
}

}  // namespace files::detail
