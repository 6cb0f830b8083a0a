// ZIP and tar extraction on libarchive, streaming each member into its target file.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "utils/files/archive_io.hpp"
#include "utils/files/files.hpp"
#include "utils/files/fs_util.hpp"

namespace files {
namespace {

using detail::osError;

enum class Kind { Zip, Tar };

// The name's components when it stays below the destination; absolute names and ".." are refused.
Result<std::vector<std::string>> safeComponents(std::string_view name) {
  auto refused = [&name]() { return Fail("illegal file path: " + std::string(name)); };
  if (name.empty() || name.front() == '/') return refused();
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    if (part == "..") return refused();
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

// Creates dest and the first `count` components below it. An existing symbolic link on the way is refused:
// following it could put the entry outside the destination.
Status makeDirsBelow(const std::string& dest, const std::vector<std::string>& parts, std::size_t count,
                     std::string_view name) {
  if (auto st = detail::mkdirAll(dest, 0777); !st) return st;
  std::string path = dest;
  for (std::size_t k = 0; k < count; ++k) {
    path += '/';
    path += parts[k];
    if (::mkdir(path.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(osError("mkdir", path, err));
    if (S_ISLNK(st.st_mode)) return Fail("illegal file path: " + std::string(name));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(osError("mkdir", path, ENOTDIR));
  }
  return {};
}

Status extractEntries(archive* a, const std::string& dest) {
  std::vector<char> buffer(detail::kCopyBufferSize);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(detail::archiveError(a));
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) rawName = archive_entry_pathname_utf8(entry);
    if (rawName == nullptr) return Fail("archive entry without a name");
    const std::string_view name(rawName);
    auto parts = safeComponents(name);
    if (!parts) return std::unexpected(parts.error());

    const auto type = archive_entry_filetype(entry);
    const bool isLink = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    if (type == AE_IFDIR) {
      if (auto st = makeDirsBelow(dest, *parts, parts->size(), name); !st) return st;
    } else if (type == AE_IFREG && !isLink && !parts->empty()) {
      if (auto st = makeDirsBelow(dest, *parts, parts->size() - 1, name); !st) return st;
      const std::string target = detail::joinPath(dest, name);
      if (auto st = detail::copyEntryData(a, target, buffer); !st) return st;
    } else if (type == AE_IFREG && !isLink) {
      return Fail("illegal file path: " + std::string(name));  // a file named like the destination itself
    }
    // Links, devices, FIFOs: skipped; their data (if any) is passed over by the next header read.
  }
}

Status extract(const std::string& src, const std::string& dest, Kind kind) {
  auto opened =
      kind == Kind::Zip
          ? detail::OpenArchive(src, [](archive* a) { archive_read_support_format_zip_seekable(a); })
          : detail::OpenArchive(src, [](archive* a) { archive_read_support_format_tar(a); });
  if (!opened) return std::unexpected(opened.error());
  return extractEntries(opened->get(), dest);
}

}  // namespace

Status Unzip(const std::string& src, const std::string& dest) {
  return extract(src, dest, Kind::Zip);
}

Status Untar(const std::string& src, const std::string& dest) {
  return extract(src, dest, Kind::Tar);
}

Status Gunzip(const std::string& src, const std::string& target) {
  auto opened = detail::OpenArchive(src, [](archive* a) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_raw(a);
    archive_read_support_format_empty(a);  // a gzip stream of no bytes at all
  });
  if (!opened) return std::unexpected(opened.error());
  archive* a = opened->get();
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a, &entry);
  // Without a gzip header libarchive would pass the bytes through unchanged; that is refused here.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Fail("gzip: invalid header");
  if (r == ARCHIVE_EOF) {
    auto file = detail::createFile(target, false);
    if (!file) return std::unexpected(file.error());
    return file->close(target);
  }
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(detail::archiveError(a));
  std::vector<char> buffer(detail::kCopyBufferSize);
  return detail::copyEntryData(a, target, buffer, /*noFollow=*/false);
}

}  // namespace files
