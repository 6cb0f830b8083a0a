/*
 * Adapts libarchive's callback interface to two streaming classes. ZipWriter lets libarchive push
 * compressed bytes through OnWrite into a string, which the caller empties with Take; entries go
 * through BeginEntry, Write and EndEntry, and Close comes last. TarGzReader works the other way:
 * Next and Read make libarchive pull blocks through OnRead from the caller's source. Both hand
 * libarchive their own address, so they are created on the heap and cannot be copied.
 */
#include "utils/files/archive_stream.hpp"

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace files {

namespace {

constexpr std::size_t kReadBlock = std::size_t{64} * 1024;

Error ArchiveText(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : std::string(fallback));
}

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

void ArchiveFree::operator()(archive* a) const {
  // Readers and writers share archive_free, which also closes them.
  archive_free(a);
}

// ---- ZIP ------------------------------------------------------------------------------------------------

Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(int level) {
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  w->a_.reset(archive_write_new());
  archive* a = w->a_.get();
  if (a == nullptr) return Fail("zip: out of memory");
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "compression", "deflate") != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK)
    return std::unexpected(ArchiveText(a, "zip: cannot set the format"));
  // A negative level sets no option, which leaves the library's default in force.
  if (level >= 0) {
    const std::string text = std::to_string(level);
    if (archive_write_set_format_option(a, "zip", "compression-level", text.c_str()) != ARCHIVE_OK)
      return std::unexpected(ArchiveText(a, "zip: cannot set the compression level"));
  }
  // Unblocked: every piece goes straight to the buffer, and the archive ends without padding.
  archive_write_set_bytes_per_block(a, 0);
  // The raw pointer passed here comes back as self in OnWrite. It stays valid when w is returned,
  // because only the unique_ptr moves, not the object.
  if (archive_write_open2(a, w.get(), nullptr, &ZipWriter::OnWrite, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(ArchiveText(a, "zip: cannot open"));
  return w;
}

ZipWriter::~ZipWriter() {
  // Freeing an archive that was not closed still writes its end through OnWrite, into out_: free it first.
  a_.reset();
}

la_ssize_t ZipWriter::OnWrite(archive*, void* self, const void* buf, std::size_t len) {
  auto* w = static_cast<ZipWriter*>(self);
  // Space is reclaimed only once everything has been taken; until then new bytes go behind the old
  // ones. With 100 bytes stored and 40 taken, a write of 10 gives size 110 and 70 pending.
  if (w->outPos_ == w->out_.size()) {
    w->out_.clear();
    w->outPos_ = 0;
  }
  w->out_.append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

// Copies as much as fits and moves the read position. With 100 bytes pending and room for 64, the
// first call returns 64 and the second 36, after which the buffer is reset. A return of 0 for a
// non-empty dest means nothing is pending now, not that the archive is complete.
std::size_t ZipWriter::Take(std::span<char> dest) {
  const std::size_t n = std::min(dest.size(), Pending());
  std::memcpy(dest.data(), out_.data() + outPos_, n);
  outPos_ += n;
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  return n;
}

Status ZipWriter::BeginEntry(const std::string& name, int64_t size) {
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  if (!e) return Fail("zip: out of memory");
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  if (size >= 0) archive_entry_set_size(e.get(), size);
  const int rc = archive_write_header(a_.get(), e.get());
  // Only a fatal result spoils the archive. A plain failure refuses this one entry and leaves
  // broken_ unset, so the caller can go on with another; a warning counts as success.
  if (rc == ARCHIVE_FATAL) broken_ = true;
  if (rc < ARCHIVE_WARN) return std::unexpected(ArchiveText(a_.get(), "zip: cannot write the entry header"));
  inEntry_ = true;
  return {};
}

Status ZipWriter::Write(std::span<const char> data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_.get(), data.data(), data.size());
    // Zero is a failure too: data would not shrink, and the loop would offer the same bytes for
    // ever.
    if (n <= 0) {
      broken_ = true;
      return std::unexpected(ArchiveText(a_.get(), "zip: write failed"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Calling this with no entry open does nothing. The flag is cleared before finishing, so a failed
// finish is not tried again by a second call.
Status ZipWriter::EndEntry() {
  if (!inEntry_) return {};
  inEntry_ = false;
  if (archive_write_finish_entry(a_.get()) < ARCHIVE_WARN) {
    broken_ = true;
    return std::unexpected(ArchiveText(a_.get(), "zip: cannot finish the entry"));
  }
  return {};
}

// Stricter than the entry calls: even a warning is a failure here. The closing records also land
// in out_, so the caller has to drain once more after this returns.
Status ZipWriter::Close() {
  if (archive_write_close(a_.get()) != ARCHIVE_OK) {
    broken_ = true;
    return std::unexpected(ArchiveText(a_.get(), "zip: cannot close"));
  }
  return {};
}

// ---- tar.gz ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<TarGzReader>> TarGzReader::Open(PullSource source) {
  // The source and the block must be in place before archive_read_open, which already pulls data
  // through OnRead to recognise the compression.
  std::unique_ptr<TarGzReader> r(new TarGzReader());
  r->source_ = std::move(source);
  r->block_.resize(kReadBlock);
  r->a_.reset(archive_read_new());
  archive* a = r->a_.get();
  if (a == nullptr) return Fail("tar: out of memory");
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open(a, r.get(), nullptr, &TarGzReader::OnRead, nullptr) != ARCHIVE_OK)
    return std::unexpected(r->LastError());
  return r;
}

TarGzReader::~TarGzReader() = default;

// Hands libarchive a pointer into block_ instead of a copy. The block keeps its size after Open,
// and its contents are overwritten by the next call. A count of 0 signals the end of input, -1 a
// failure.
la_ssize_t TarGzReader::OnRead(archive* a, void* self, const void** buf) {
  auto* r = static_cast<TarGzReader*>(self);
  auto n = r->source_(std::span<char>(r->block_));
  if (!n) {
    r->sourceError_ = n.error();
    archive_set_error(a, EIO, "%s", n.error().message.c_str());
    return -1;
  }
  *buf = r->block_.data();
  return static_cast<la_ssize_t>(*n);
}

// Once the source has failed, its stored error wins over libarchive's text in every later report.
Error TarGzReader::LastError() const {
  if (sourceError_) return *sourceError_;
  return ArchiveText(a_.get(), "tar: read failed");
}

Result<std::optional<TarMember>> TarGzReader::Next() {
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a_.get(), &e);
  if (rc == ARCHIVE_EOF) {
    // An archive without members ends before the check below has run, so the compression is
    // checked here as well.
    if (!checkedGzip_ && archive_filter_code(a_.get(), 0) != ARCHIVE_FILTER_GZIP)
      return Fail("gzip: invalid header");
    return std::nullopt;
  }
  // A warning still delivers a usable entry and is let through.
  if (rc < ARCHIVE_WARN) return std::unexpected(LastError());
  if (!checkedGzip_) {
    // Without this a plain tar would pass for a compressed one: the gzip filter only bids, it does not
    // insist.
    if (archive_filter_code(a_.get(), 0) != ARCHIVE_FILTER_GZIP) return Fail("gzip: invalid header");
    checkedGzip_ = true;
  }
  TarMember m;
  const char* name = archive_entry_pathname(e);
  m.name = name != nullptr ? name : "";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      // libarchive marks a hard link by its link target and not by a file type of its own, so the
      // target decides between the two flags.
      m.type = archive_entry_hardlink(e) != nullptr ? '1' : '0';
      break;
    case AE_IFDIR:
      m.type = '5';
      break;
    case AE_IFLNK:
      m.type = '2';
      break;
    case AE_IFCHR:
      m.type = '3';
      break;
    case AE_IFBLK:
      m.type = '4';
      break;
    case AE_IFIFO:
      m.type = '6';
      break;
    default:
      // A hard link can also arrive with no file type set. Whatever else ends up here gets '?',
      // which callers can tell from the flags above.
      m.type = archive_entry_hardlink(e) != nullptr ? '1' : '?';
  }
  if (archive_entry_size_is_set(e) != 0) m.size = archive_entry_size(e);
  return m;
}

// Serves the member whose header Next returned last. An empty buf also gives 0, the same value as
// the member's end.
Result<std::size_t> TarGzReader::Read(std::span<char> buf) {
  const la_ssize_t n = archive_read_data(a_.get(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(LastError());
  return static_cast<std::size_t>(n);
}

}  // namespace files
