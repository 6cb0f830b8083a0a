#pragma once
// Archives as streams: a ZIP written into a buffer that the caller drains as it goes (so an archive can be
// built while it is sent), and a gzip-compressed tar read from a pull source (so a member can be found and
// copied without holding the archive). Neither holds more than a block or two of data.
#include <archive.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace files {

// Fills the span with the next bytes of a source; 0 at its end.
using PullSource = std::function<Result<std::size_t>(std::span<char>)>;

struct ArchiveFree {
  void operator()(archive* a) const;
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// A Deflate ZIP whose bytes collect in an internal buffer; drain it with Take between calls. Entries
// whose size is known get the plain 32-bit headers unless they exceed 4 GiB; ZIP64 records appear only
// for entries (and offsets) that need them.
class ZipWriter {
 public:
  // `level` 0-9, or -1 for zlib's default.
  static Result<std::unique_ptr<ZipWriter>> Open(int level = -1);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A regular file named `name` (UTF-8) without modification time; `size` < 0 when unknown.
  Status BeginEntry(const std::string& name, int64_t size);
  Status Write(std::span<const char> data);
  Status EndEntry();
  // Writes the central directory; nothing may follow.
  Status Close();

  std::size_t Pending() const { return out_.size() - outPos_; }
  std::size_t Take(std::span<char> dest);
  // Whether the last failure left the archive unusable (anything but a refused entry header).
  bool Broken() const { return broken_; }

 private:
  ZipWriter() = default;
  static la_ssize_t OnWrite(archive*, void* self, const void* buf, std::size_t len);

  ArchivePtr a_;
  std::string out_;
  std::size_t outPos_ = 0;
  bool inEntry_ = false;
  bool broken_ = false;
};

// One member header of a tar archive.
struct TarMember {
  std::string name;   // as stored
  char type = '0';    // tar type flag: '0' regular file, '5' directory, '1' hard link, '2' symlink, ...
  int64_t size = -1;  // -1 when the header gave none
};

// A gzip-compressed tar read from `source` in one pass.
class TarGzReader {
 public:
  static Result<std::unique_ptr<TarGzReader>> Open(PullSource source);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  // The next member's header (its data skipped unless read); nothing at the end of the archive.
  Result<std::optional<TarMember>> Next();
  // The current member's data; 0 at its end.
  Result<std::size_t> Read(std::span<char> buf);

 private:
  TarGzReader() = default;
  static la_ssize_t OnRead(archive*, void* self, const void** buf);
  Error LastError() const;

  PullSource source_;
  std::string block_;
  std::optional<Error> sourceError_;  // the source's own error, reported as it is
  ArchivePtr a_;
  bool checkedGzip_ = false;
};

}  // namespace files
