#include "function/SnapFile/parser.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "function/SnapFile/byte_reader.hpp"
#include "function/SnapFile/crc16.hpp"
#include "logger/logger.hpp"

namespace SnapFile {
namespace {

constexpr std::string_view kMarker = "HEAD";
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMinWalk = 12;  // a header and the marker

std::string osErrorText(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return fmt::format("{} {}: {}", op, path, msg);
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// A read-only private mapping of a whole file, unmapped when it goes.
class MappedFile {
 public:
  MappedFile(void* at, std::size_t size) : at_(at), size_(size) {}
  MappedFile(MappedFile&& o) noexcept
      : at_(std::exchange(o.at_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(at_), size_}; }

 private:
  void* at_;
  std::size_t size_;
};

// Maps a regular, non-empty file whole; null when it is anything else or cannot be mapped, and the caller
// reads it instead. The pages are populated up front: the parse walks all of them once.
std::optional<MappedFile> mapRegularFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (at == MAP_FAILED) return std::nullopt;
  return MappedFile(at, size);
}

// The bytes of a file that cannot be mapped, read straight into a buffer that is never zero-filled first.
Result<std::string> readWholeFile(int fd, const std::string& path) {
  constexpr std::size_t kChunk = std::size_t{64} * 1024;
  struct stat st {};
  std::string data;
  data.reserve((::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0) + kChunk);
  for (;;) {
    if (data.capacity() - data.size() < kChunk / 2) data.reserve(data.capacity() * 2);
    const std::size_t used = data.size();
    ssize_t got = 0;
    int err = 0;
    data.resize_and_overwrite(data.capacity(), [&](char* p, std::size_t room) {
      do got = ::read(fd, p + used, room - used);
      while (got < 0 && errno == EINTR);
      if (got < 0) err = errno;
      return got > 0 ? used + static_cast<std::size_t>(got) : used;
    });
    if (got < 0) return Fail(osErrorText("read", path, err));
    if (got == 0) return data;
  }
}

// Offset of the next marker at or after `from`, relative to `from`; npos when there is none.
std::size_t findMarker(std::span<const uint8_t> buf, std::size_t from) {
  const std::string_view text = asText(buf);
  const std::size_t at = text.find(kMarker, from);
  return at == std::string_view::npos ? at : at - from;
}

bool markerAt(std::span<const uint8_t> buf, std::size_t off) {
  return off + kHeaderSize + kMarker.size() <= buf.size() &&
         std::memcmp(buf.data() + off + kHeaderSize, kMarker.data(), kMarker.size()) == 0;
}

SegmentOfCIBuffer readHeader(const uint8_t* p) {
  return {ByteReader::load<uint16_t>(p), ByteReader::load<uint16_t>(p + 2),
          ByteReader::load<uint32_t>(p + 4)};
}

}  // namespace

void ParserAlarmSnapshot::progress(const std::string& line) const {
  if (Progress != nullptr) std::fputs(line.c_str(), Progress);
}

namespace {

enum class Verdict { Ok, Length, Crc };

// The record check without its log lines: the walk first tries records on the unjoined part of the buffer
// and only reports a verdict once it is final.
Verdict checkRecord(std::span<const uint8_t> buf, SegmentType& seg) {
  if (buf.size() < kHeaderSize) return Verdict::Length;
  const SegmentOfCIBuffer info = readHeader(buf.data());
  const std::size_t b = info.Len;
  if (b < kMarker.size() || buf.size() < kHeaderSize + b) return Verdict::Length;
  if (Crc16Modbus(buf.subspan(kHeaderSize, b)) != info.Crc16) return Verdict::Crc;

  const std::size_t xidAt = kHeaderSize + b;
  if (buf.size() - xidAt < kHeaderSize) return Verdict::Length;
  const SegmentOfCIBuffer xid = readHeader(buf.data() + xidAt);
  const std::size_t f = xid.Len;
  if (buf.size() - xidAt - kHeaderSize < f) return Verdict::Length;
  if (Crc16Modbus(buf.subspan(xidAt + kHeaderSize, f)) != xid.Crc16) return Verdict::Crc;

  seg.InfoSegment = {info, buf.subspan(kHeaderSize + kMarker.size(), b - kMarker.size())};
  seg.XidSegment = {xid, buf.subspan(xidAt + kHeaderSize, f)};
  seg.BinData = buf.first(xidAt + kHeaderSize + f);
  return Verdict::Ok;
}

// The record after this one is mostly as long as this one. Asking for its bytes now has them arrive while
// this record is decoded, which is mostly writing the lists, instead of when its CRC is checked.
void prefetchNext(std::span<const uint8_t> buf, std::size_t at, std::size_t len) {
  const std::size_t end = std::min(buf.size(), at + len);
  for (std::size_t i = at; i < end; i += 64) __builtin_prefetch(buf.data() + i);
}

}  // namespace

Error ParserAlarmSnapshot::reportInvalid(bool lengthError) const {
  const char* text = lengthError ? "snap文件长度异常" : "snap文件CRC校验失败";
  logger::Log().Error(text, {logger::String("FilePath", FilePath)});
  return Error(text);
}

Result<SegmentType> ParserAlarmSnapshot::checkSnapData(std::span<const uint8_t> buf) const {
  SegmentType seg;
  const Verdict v = checkRecord(buf, seg);
  if (v != Verdict::Ok) return std::unexpected(reportInvalid(v == Verdict::Length));
  return seg;
}

// Walks the working buffer (the file from `first` to its end, then its first `first` bytes) record by record,
// decoding each record while its bytes are still in cache. The working buffer is never built whole: the walk
// runs on the file as it stands and joins only the stretch that runs over the wrap, once it gets there.
// The first decoding failure ends the walk.
Status ParserAlarmSnapshot::walk(std::span<const uint8_t> file, std::size_t first) {
  std::span<const uint8_t> buf = file.subspan(first);
  bool whole = first == 0;  // buf is the complete working buffer
  std::vector<uint8_t> joined;
  std::size_t off = 0;
  std::size_t counter = first;
  const auto join = [&] {
    joined.assign(buf.begin() + static_cast<std::ptrdiff_t>(off), buf.end());
    joined.insert(joined.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(first));
    buf = joined;
    off = 0;
    whole = true;
  };
  for (;;) {
    if (buf.size() - off < kMinWalk) {
      if (!whole) {
        join();
        continue;
      }
      break;
    }
    if (!markerAt(buf, off)) {
      const std::size_t idx = findMarker(buf, off);
      if (idx == std::string_view::npos) {
        if (!whole) {
          join();
          continue;
        }
        progress("未找到 HEAD 结束\n");
        break;
      }
      const std::size_t drop = idx < kHeaderSize ? idx + kMarker.size() : idx - kHeaderSize;
      off += drop;
      counter += drop;
      continue;
    }
    SegmentType seg;
    const Verdict v = checkRecord(buf.subspan(off), seg);
    if (v == Verdict::Length && !whole) {
      join();  // the record may run over the wrap
      continue;
    }
    if (v != Verdict::Ok) {
      (void)reportInvalid(v == Verdict::Length);
      progress(fmt::format("数据段格式错误 index: {}\n", counter));
      off += kMinWalk;
      counter += kMinWalk;
      continue;
    }
    const std::size_t len = seg.BinData.size();
    prefetchNext(buf, off + len, len);
    if (auto st = decode(seg); !st) return st;
    if (whole && off + len == buf.size()) break;
    off += len;
    counter += len;
  }
  return {};
}

Status ParserAlarmSnapshot::decode(const SegmentType& rec) {
  SnapFilePackage pkg;
  SnapFile::SnapJson snap;
  if (auto st = parserInfoSegment(rec.InfoSegment, pkg, snap); !st) return st;
  // A device's records mostly carry the same variables, so the previous record's entry count sizes this
  // one's lists without a counting pass over the part (an entry takes at least its 8-byte header).
  const std::size_t guess = std::min(lastXidCount_, rec.XidSegment.Data.size() / 8);
  pkg.Xid.XidList.reserve(guess);
  snap.SnapInfo.XidList.reserve(guess);
  if (auto st = parserXidSegment(rec.XidSegment, pkg, snap); !st) return st;
  lastXidCount_ = pkg.Xid.XidList.size();
  // A wrong guess leaves spare room or a doubled list; the lists are kept exactly as long as their entries.
  if (pkg.Xid.XidList.capacity() != lastXidCount_) {
    pkg.Xid.XidList.shrink_to_fit();
    snap.SnapInfo.XidList.shrink_to_fit();
  }
  FilePackage.push_back(std::move(pkg));
  SnapJson.push_back(std::move(snap));
  return {};
}

Status ParserAlarmSnapshot::ParserSnapBytes(std::span<const uint8_t> file) {
  // Find the first valid record.
  std::size_t pos = 0;
  std::size_t first = std::string_view::npos;
  while (first == std::string_view::npos) {
    const std::size_t idx = findMarker(file, pos);
    if (idx == std::string_view::npos) {
      progress("未找到 HEAD 结束\n");
      return {};
    }
    if (idx < kHeaderSize) {
      pos += idx + kMarker.size();
      continue;
    }
    const std::size_t candidate = pos + idx - kHeaderSize;
    if (checkSnapData(file.subspan(candidate))) {
      first = candidate;
    } else {
      progress("第一个数据段无效\n");
      pos += idx + kMarker.size();
    }
  }

  // The walk starts at that record; the bytes before it close the record split by the wrap.
  return walk(file, first);
}

// A regular file is parsed straight from its pages in the page cache (mapping it saves copying it whole into
// a buffer first); the file must not be truncated while it is parsed, which holds for the snapshot files
// this service unpacks into its own folders. Anything else is read into memory.
Status ParserAlarmSnapshot::ParserSnapFile() {
  const auto failed = [this](const Error& err) -> Status {
    logger::Log().Error("snap文件读取失败", {logger::Err(err), logger::String("FilePath", FilePath)});
    return std::unexpected(err);
  };
  const int fd = ::open(FilePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(Error(osErrorText("open", FilePath, errno)));
  const FdCloser closer{fd};
  if (auto mapped = mapRegularFile(fd)) return ParserSnapBytes(mapped->bytes());
  auto data = readWholeFile(fd, FilePath);
  if (!data) return failed(data.error());
  return ParserSnapBytes({reinterpret_cast<const uint8_t*>(data->data()), data->size()});
}

}  // namespace SnapFile
