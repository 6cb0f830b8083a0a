/*
 * Builds archives on disk from in-memory entries and moves whole files between disk and strings.
 * Both archive writers follow libarchive's fixed order: choose format and filter, open the file,
 * then header before data for each entry, then close. Failures that go through check() surface as
 * exceptions, and unique_ptr frees the libarchive handles on those paths too.
 */
#pragma once
// Writes small ZIP, tar, gzip and gzip-compressed tar files with libarchive for the extraction tests.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace archivetest {

enum class Format { Zip, Tar, TarGz };

// Callers fill this by position: {"snapshot.bin", bytes} gives a regular file with the remaining
// defaults, so the field order matters. linkTarget serves both symbolic and hard links.
struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK; a non-empty hardlink makes a hard link
  std::string linkTarget;
  bool hardlink = false;
};

// Warnings pass; only codes below ARCHIVE_WARN, which are failures and fatal errors, throw.
inline void check(archive* a, int rc) {
  if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

inline void write(const std::filesystem::path& path, Format format, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  if (format == Format::Zip)
    check(a.get(), archive_write_set_format_zip(a.get()));
  else
    check(a.get(), archive_write_set_format_pax_restricted(a.get()));
  if (format == Format::TarGz) check(a.get(), archive_write_add_filter_gzip(a.get()));
  check(a.get(), archive_write_open_filename(a.get(), path.c_str()));
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    if (e.hardlink) {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_hardlink(entry.get(), e.linkTarget.c_str());
    } else {
      archive_entry_set_filetype(entry.get(), e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.linkTarget.c_str());
    }
    archive_entry_set_perm(entry.get(), e.type == AE_IFDIR ? 0755 : 0644);
    // Links and directories carry no body, so their size is 0 even if content is set. The size
    // goes into the header before the data: content "abc" declares 3, then writes 3 bytes.
    const bool hasData = e.type == AE_IFREG && !e.hardlink;
    archive_entry_set_size(entry.get(), hasData ? static_cast<la_int64_t>(e.content.size()) : 0);
    check(a.get(), archive_write_header(a.get(), entry.get()));
    if (hasData && !e.content.empty()) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  check(a.get(), archive_write_close(a.get()));
}

// The raw format takes a single entry and stores no name or header of its own, so the result is a
// plain gzip stream of content rather than a tar.
inline void gzip(const std::filesystem::path& path, const std::string& content) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  check(a.get(), archive_write_set_format_raw(a.get()));
  check(a.get(), archive_write_add_filter_gzip(a.get()));
  check(a.get(), archive_write_open_filename(a.get(), path.c_str()));
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  check(a.get(), archive_write_header(a.get(), entry.get()));
  archive_write_data(a.get(), content.data(), content.size());
  check(a.get(), archive_write_close(a.get()));
}

// Binary mode keeps the bytes unchanged; a file that cannot be opened reads as an empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace archivetest
