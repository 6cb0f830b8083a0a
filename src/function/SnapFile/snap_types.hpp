#pragma once
// The decoded binary structures of a snapshot record, field for field as the device writes them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/error.hpp"
#include "function/SnapFile/snap_text.hpp"

namespace SnapFile {

// The 8-byte header in front of each of a record's two data parts.
struct SegmentOfCIBuffer {
  uint16_t Len = 0;
  uint16_t Crc16 = 0;
  uint32_t TimeStamp = 0;
};

struct EquipmentSn {
  int32_t Len = 0;
  std::string Data;
};

struct HwfAlarmDataItem {
  uint16_t AlarmCode = 0;
  uint8_t Level = 0;
  uint8_t NeedSave = 0;
  uint32_t TimeStart = 0;
};

struct AlarmList {
  int32_t Count = 0;
  std::vector<HwfAlarmDataItem> DataItem;
};

struct InfoSegmentPackage {
  SegmentOfCIBuffer Header;
  std::array<char, 4> HeadStr{'H', 'E', 'A', 'D'};
  EquipmentSn GateSn;
  EquipmentSn PowerSn;
  AlarmList Alarm;
};

// Id kinds and value types of an XID entry as coded in the file.
enum class XidIdType : uint8_t { VID = 0, PID = 1 };
enum class XidDataType : uint8_t { Uint32 = 0, Int32 = 1, Float = 2, String = 3 };

struct SnapXid {
  uint8_t IdType = 0;
  uint8_t DataType = 0;
  uint16_t ID = 0;
};

struct XidSegmentHeader {
  SnapXid Xid;
  int32_t Len = 0;
};

struct XidSegmentIf;

// One decoded XID entry whose value has type T (uint32_t, int32_t, float or SnapText).
template <class T>
struct XidSegment {
  XidSegmentHeader Header;
  T Data{};

  // Copies `other` when it holds an entry of exactly this type; anything else is refused.
  Status CreateXid(const XidSegmentIf& other);
  const XidSegment& GetXid() const { return *this; }
};

// Any one of the four typed entries.
struct XidSegmentIf
    : std::variant<XidSegment<uint32_t>, XidSegment<int32_t>, XidSegment<float>, XidSegment<SnapText>> {
  using variant::variant;
};

struct XidSegmentPackage {
  SegmentOfCIBuffer Header;
  std::vector<XidSegmentIf> XidList;
};

struct SnapFilePackage {
  InfoSegmentPackage Info;
  XidSegmentPackage Xid;
};

// Type names in error texts ("invalid type: expected ...").
template <class T>
constexpr std::string_view valueTypeName() {
  if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32_t";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32_t";
  else if constexpr (std::is_same_v<T, float>)
    return "float";
  else
    return "SnapText";
}

template <class T>
Status XidSegment<T>::CreateXid(const XidSegmentIf& other) {
  const auto* same = std::get_if<XidSegment<T>>(&other);
  if (same == nullptr)
    return Fail("invalid type: expected SnapFile::XidSegment<" + std::string(valueTypeName<T>()) + ">");
  *this = *same;
  return {};
}

}  // namespace SnapFile
