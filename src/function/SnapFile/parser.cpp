#include "function/SnapFile/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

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

Result<std::vector<uint8_t>> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osErrorText("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  std::vector<uint8_t> data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (data.capacity() - used < 4096) data.reserve(std::max<std::size_t>(data.capacity() * 2, 64 * 1024));
    data.resize(data.capacity());
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osErrorText("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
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
  return {ByteReader::load<uint16_t>(p), ByteReader::load<uint16_t>(p + 2), ByteReader::load<uint32_t>(p + 4)};
}

}  // namespace

void ParserAlarmSnapshot::progress(const std::string& line) const {
  if (Progress != nullptr) std::fputs(line.c_str(), Progress);
}

Result<SegmentType> ParserAlarmSnapshot::checkSnapData(std::span<const uint8_t> buf) const {
  auto lengthError = [this]() {
    logger::Log().Error("snap文件长度异常", {logger::String("FilePath", FilePath)});
    return Fail("snap文件长度异常");
  };
  auto crcError = [this]() {
    logger::Log().Error("snap文件CRC校验失败", {logger::String("FilePath", FilePath)});
    return Fail("snap文件CRC校验失败");
  };
  if (buf.size() < kHeaderSize) return lengthError();
  const SegmentOfCIBuffer info = readHeader(buf.data());
  const std::size_t b = info.Len;
  if (b < kMarker.size() || buf.size() < kHeaderSize + b) return lengthError();
  if (Crc16Modbus(buf.subspan(kHeaderSize, b)) != info.Crc16) return crcError();

  const std::size_t xidAt = kHeaderSize + b;
  if (buf.size() - xidAt < kHeaderSize) return lengthError();
  const SegmentOfCIBuffer xid = readHeader(buf.data() + xidAt);
  const std::size_t f = xid.Len;
  if (buf.size() - xidAt - kHeaderSize < f) return lengthError();
  if (Crc16Modbus(buf.subspan(xidAt + kHeaderSize, f)) != xid.Crc16) return crcError();

  SegmentType seg;
  seg.InfoSegment = {info, buf.subspan(kHeaderSize + kMarker.size(), b - kMarker.size())};
  seg.XidSegment = {xid, buf.subspan(xidAt + kHeaderSize, f)};
  seg.BinData = buf.first(xidAt + kHeaderSize + f);
  return seg;
}

// Walks the rotated buffer record by record; `counter` is the file offset the buffer starts at.
std::vector<SegmentType> ParserAlarmSnapshot::walk(std::span<const uint8_t> buf, std::size_t counter) const {
  std::vector<SegmentType> records;
  std::size_t off = 0;
  while (buf.size() - off >= kMinWalk) {
    if (!markerAt(buf, off)) {
      const std::size_t idx = findMarker(buf, off);
      if (idx == std::string_view::npos) {
        progress("未找到 HEAD 结束\n");
        break;
      }
      const std::size_t drop = idx < kHeaderSize ? idx + kMarker.size() : idx - kHeaderSize;
      off += drop;
      counter += drop;
      continue;
    }
    auto seg = checkSnapData(buf.subspan(off));
    if (!seg) {
      progress(fmt::format("数据段格式错误 index: {}\n", counter));
      off += kMinWalk;
      counter += kMinWalk;
      continue;
    }
    const std::size_t len = seg->BinData.size();
    records.push_back(*seg);
    if (off + len == buf.size()) break;
    off += len;
    counter += len;
  }
  return records;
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

  // Rotate so the buffer starts at that record; the bytes before it close the record split by the wrap.
  std::vector<uint8_t> rotated;
  std::span<const uint8_t> work = file;
  if (first != 0) {
    rotated.reserve(file.size());
    rotated.insert(rotated.end(), file.begin() + static_cast<std::ptrdiff_t>(first), file.end());
    rotated.insert(rotated.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(first));
    work = rotated;
  }

  const std::vector<SegmentType> records = walk(work, first);
  FilePackage.reserve(FilePackage.size() + records.size());
  SnapJson.reserve(SnapJson.size() + records.size());
  for (const SegmentType& rec : records) {
    SnapFilePackage pkg;
    SnapFile::SnapJson snap;
    if (auto st = parserInfoSegment(rec.InfoSegment, pkg, snap); !st) return st;
    if (auto st = parserXidSegment(rec.XidSegment, pkg, snap); !st) return st;
    FilePackage.push_back(std::move(pkg));
    SnapJson.push_back(std::move(snap));
  }
  return {};
}

Status ParserAlarmSnapshot::ParserSnapFile() {
  auto data = readWholeFile(FilePath);
  if (!data) {
    logger::Log().Error("snap文件读取失败", {logger::Err(data.error()), logger::String("FilePath", FilePath)});
    return std::unexpected(data.error());
  }
  return ParserSnapBytes(*data);
}

}  // namespace SnapFile
