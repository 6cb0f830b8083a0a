// Decoding of a checked record's two data parts into the binary package and the JSON form.
#include <bit>

#include "function/SnapFile/byte_reader.hpp"
#include "function/SnapFile/parser.hpp"
#include "logger/logger.hpp"

namespace SnapFile {
namespace {

constexpr std::size_t kXidHeaderSize = 8;
constexpr std::size_t kAlarmItemSize = 8;
constexpr std::size_t kPrefetchEntries = 16;  // how far ahead of the writes list lines are fetched

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t comma = s.find(',');
    parts.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

// Counts the XID entries whose headers can be followed, so both lists are sized once.
std::size_t countXids(std::span<const uint8_t> data) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (data.size() - pos >= kXidHeaderSize) {
    const auto len = ByteReader::load<int32_t>(data.data() + pos + 4);
    if (len < 0) break;
    pos += kXidHeaderSize;
    ++count;
    if (static_cast<std::size_t>(len) > data.size() - pos) break;
    pos += static_cast<std::size_t>(len);
  }
  return count;
}

template <class T>
void addXid(std::vector<XidSegmentIf>& pkgList, std::vector<XidIf>& snapList, XidSegmentHeader h, T value) {
  const auto type = static_cast<XidIdType>(h.Xid.IdType);
  snapList.emplace_back(std::in_place_type<XID<T>>, XID<T>{h.Xid.ID, type, value});
  pkgList.emplace_back(std::in_place_type<XidSegment<T>>, XidSegment<T>{h, std::move(value)});
}

// Kept out of the entry loop: strings are few, and their copy would crowd the loop's registers. Each list
// entry is built in its place from the bytes, without a text in between to copy and move.
[[gnu::noinline]] void addText(std::vector<XidSegmentIf>& pkgList, std::vector<XidIf>& snapList,
                               XidSegmentHeader h, const uint8_t* v) {
  const std::string_view text(reinterpret_cast<const char*>(v), static_cast<std::size_t>(h.Len));
  snapList.emplace_back(std::in_place_type<XID<SnapText>>, h.Xid.ID, static_cast<XidIdType>(h.Xid.IdType),
                        text);
  pkgList.emplace_back(std::in_place_type<XidSegment<SnapText>>, h, text);
}

// Why the entry loop stopped early.
enum class XidFault { None, ShortHeader, IdType, Length, DataType, NegativeLength, ShortValue };

struct XidStop {
  XidFault fault = XidFault::None;
  XidSegmentHeader header;  // the entry at fault
  bool partEnded = false;   // for a short read: nothing at all was left
};

// Decodes the entries of an XID part into both lists until the part ends or an entry is bad. This is the
// parser's innermost loop, so it only records a fault and leaves the logging to its caller.
XidStop decodeEntries(std::span<const uint8_t> data, std::vector<XidSegmentIf>& pkgList,
                      std::vector<XidIf>& snapList) {
  ByteReader r(data);
  // Both lists' room was reserved and is written front to back, on lines that are rarely in cache: asking
  // for them some entries ahead of the writes overlaps their fetches with the decoding.
  std::size_t ahead = pkgList.size() + kPrefetchEntries;
  const std::size_t room = std::min(pkgList.capacity(), snapList.capacity());
  for (std::size_t i = pkgList.size(); i < std::min(ahead, room); i += 2) {  // the lines the loop starts on
    __builtin_prefetch(pkgList.data() + i, 1);
    __builtin_prefetch(snapList.data() + i, 1);
  }
  while (r.remaining() > 0) {
    if (ahead < room) {
      __builtin_prefetch(pkgList.data() + ahead, 1);
      __builtin_prefetch(snapList.data() + ahead, 1);
    }
    ++ahead;
    const uint8_t* p = r.next(kXidHeaderSize);
    if (p == nullptr) return {XidFault::ShortHeader, {}, false};
    const XidSegmentHeader h{{p[0], p[1], ByteReader::load<uint16_t>(p + 2)},
                             ByteReader::load<int32_t>(p + 4)};
    const uint8_t dataType = h.Xid.DataType;
    const bool number = dataType <= static_cast<uint8_t>(XidDataType::Float);
    // One test for a good entry; a bad one is told apart below, in the order the checks have always run.
    if (h.Xid.IdType > 1 || (number ? h.Len != 4 : dataType != static_cast<uint8_t>(XidDataType::String)))
        [[unlikely]] {
      if (h.Xid.IdType > 1) return {XidFault::IdType, h, false};
      return {number ? XidFault::Length : XidFault::DataType, h, false};
    }
    if (number) {
      // The length was just checked to be 4. Stepping over the constant rather than the length read from
      // the entry keeps the walk from entry to entry off that load, so the processor runs ahead through the
      // numbers that make up most of a part.
      const uint8_t* v = r.next(4);
      if (v == nullptr) return {XidFault::ShortValue, h, r.remaining() == 0};
      if (dataType == static_cast<uint8_t>(XidDataType::Uint32))
        addXid(pkgList, snapList, h, ByteReader::load<uint32_t>(v));
      else if (dataType == static_cast<uint8_t>(XidDataType::Int32))
        addXid(pkgList, snapList, h, ByteReader::load<int32_t>(v));
      else
        addXid(pkgList, snapList, h, std::bit_cast<float>(ByteReader::load<uint32_t>(v)));
      continue;
    }
    if (h.Len < 0) return {XidFault::NegativeLength, h, false};
    const uint8_t* v = r.next(static_cast<std::size_t>(h.Len));
    if (v == nullptr) return {XidFault::ShortValue, h, r.remaining() == 0};
    addText(pkgList, snapList, h, v);
  }
  return {};
}

}  // namespace

Status ParserAlarmSnapshot::parserInfoSegment(const SegmentDataType& info, SnapFilePackage& pkg,
                                              SnapFile::SnapJson& snap) const {
  pkg.Info.Header = info.Header;
  pkg.Info.HeadStr = {'H', 'E', 'A', 'D'};
  snap.TimeStamp = info.Header.TimeStamp;
  ByteReader r(info.Data);

  // An SN is a signed length and that many bytes; a length past the end of the part is a failed read.
  auto readSn = [&](EquipmentSn& sn, const char* readFailed, const char* negative) -> Status {
    auto len = r.read<int32_t>();
    if (!len) {
      logger::Log().Error(readFailed, {logger::Err(len.error()), logger::String("FilePath", FilePath)});
      return std::unexpected(len.error());
    }
    if (*len < 0) {
      logger::Log().Error(negative, {logger::Int("len", *len), logger::String("FilePath", FilePath)});
      return Fail(negative);
    }
    auto bytes = r.take(static_cast<std::size_t>(*len));
    if (!bytes) {
      logger::Log().Error(readFailed, {logger::Err(bytes.error()), logger::String("FilePath", FilePath)});
      return std::unexpected(bytes.error());
    }
    sn.Len = *len;
    sn.Data = std::string(asText(*bytes));
    return {};
  };
  if (auto st =
          readSn(pkg.Info.GateSn, "snap文件读取设备tovax SN长度失败", "snap文件读取设备tovax SN长度小于0");
      !st)
    return st;
  snap.TovaxSn = pkg.Info.GateSn.Data;
  if (auto st =
          readSn(pkg.Info.PowerSn, "snap文件读取设备cellix SN长度失败", "snap文件读取设备cellix SN长度小于0");
      !st)
    return st;
  snap.CellixSn = splitComma(pkg.Info.PowerSn.Data);

  auto count = r.read<int32_t>();
  if (!count) {
    logger::Log().Error("snap文件读取告警数量失败",
                        {logger::Err(count.error()), logger::String("FilePath", FilePath)});
    return std::unexpected(count.error());
  }
  pkg.Info.Alarm.Count = *count;
  snap.AlarmInfo.Total = *count;
  if (*count > 0) {
    const std::size_t fits =
        std::min<std::size_t>(static_cast<std::size_t>(*count), r.remaining() / kAlarmItemSize);
    pkg.Info.Alarm.DataItem.reserve(fits);
    snap.AlarmInfo.AlarmList.reserve(fits);
  }
  for (int32_t i = 0; i < *count; ++i) {
    auto item = r.take(kAlarmItemSize);
    if (!item) {
      logger::Log().Error("snap文件读取告警项失败",
                          {logger::Err(item.error()), logger::String("FilePath", FilePath)});
      return std::unexpected(item.error());
    }
    const uint8_t* p = item->data();
    const HwfAlarmDataItem a{ByteReader::load<uint16_t>(p), p[2], p[3], ByteReader::load<uint32_t>(p + 4)};
    pkg.Info.Alarm.DataItem.push_back(a);
    snap.AlarmInfo.AlarmList.push_back({a.AlarmCode, a.Level, a.TimeStart});
  }
  return {};
}

Status ParserAlarmSnapshot::parserXidSegment(const SegmentDataType& xid, SnapFilePackage& pkg,
                                             SnapFile::SnapJson& snap) const {
  pkg.Xid.Header = xid.Header;
  if (pkg.Xid.XidList.capacity() == 0) {
    // Nothing reserved by the caller: size both lists by a count of the entries.
    const std::size_t expected = countXids(xid.Data);
    pkg.Xid.XidList.reserve(expected);
    snap.SnapInfo.XidList.reserve(expected);
  }

  const XidStop stop = decodeEntries(xid.Data, pkg.Xid.XidList, snap.SnapInfo.XidList);
  const XidSegmentHeader& h = stop.header;
  switch (stop.fault) {
    case XidFault::None:
      break;
    case XidFault::ShortHeader: {
      const Error err("unexpected EOF");  // a header is only read while bytes are left
      logger::Log().Error("snap文件读取XID数据头失败",
                          {logger::Err(err), logger::String("FilePath", FilePath)});
      return std::unexpected(err);
    }
    case XidFault::IdType:
      logger::Log().Error("snap文件读取XID数据ID类型错误",
                          {logger::Uint("id_type", h.Xid.IdType), logger::String("FilePath", FilePath)});
      return Fail("snap文件读取XID数据ID类型错误");
    case XidFault::Length:
      logger::Log().Error("snap文件读取XID数据长度错误",
                          {logger::Uint("type", h.Xid.DataType), logger::Int("len", h.Len),
                           logger::String("FilePath", FilePath)});
      return Fail("snap文件读取XID数据长度错误");
    case XidFault::DataType:
      logger::Log().Error("snap文件读取XID类型错误",
                          {logger::Uint("type", h.Xid.DataType), logger::String("FilePath", FilePath)});
      return Fail("snap文件读取XID类型错误");
    case XidFault::NegativeLength:
    case XidFault::ShortValue: {
      const Error err(stop.fault == XidFault::NegativeLength ? "negative XID value length"
                      : stop.partEnded                       ? "EOF"
                                                             : "unexpected EOF");
      logger::Log().Error("snap文件读取XID数据失败",
                          {logger::Err(err), logger::String("FilePath", FilePath)});
      return std::unexpected(err);
    }
  }
  return {};
}

}  // namespace SnapFile
