#pragma once
// The JSON forms of a snapshot: `SnapJson` as the parser writes it (and as it is stored), and the reading
// form `SnapUnmarshalJson` in which stored JSON (from this parser or from older plain JSON files) is read
// back, with every XID value kept as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/error.hpp"
#include "function/SnapFile/snap_types.hpp"

namespace SnapFile {

struct AlarmItemJson {
  uint16_t AlarmCode = 0;  // "alarmCode"
  uint8_t Level = 0;       // "level"
  uint32_t TimeStart = 0;  // "timeStart"
};

struct AlarmInfo {
  int32_t Total = 0;                     // "total"
  std::vector<AlarmItemJson> AlarmList;  // "alarmList"; null when empty
};

struct XidIf;

// One XID as written: "id", "type" ("VID"/"PID"), "macro" and "brief" (always null when written: the names
// are only filled in on the reading form) and "data".
template <class T>
struct XID {
  uint16_t Id = 0;
  XidIdType Type = XidIdType::VID;
  T Data{};

  Status CreateXid(const XidIf& other);
  const XID& GetXid() const { return *this; }
};

struct XidIf : std::variant<XID<uint32_t>, XID<int32_t>, XID<float>, XID<SnapText>> {
  using variant::variant;
};

struct SnapInfo {
  std::vector<XidIf> XidList;  // "xidList"; null when empty
};

struct SnapJson {
  uint32_t TimeStamp = 0;             // "timeStamp"
  std::string TovaxSn;                // "tovaxSn"
  std::vector<std::string> CellixSn;  // "cellixSn"
  SnapFile::AlarmInfo AlarmInfo;      // "alarmInfo"
  SnapFile::SnapInfo SnapInfo;        // "snapInfo"
};

std::string_view xidTypeName(XidIdType t);

// Encodes the snapshot in its stored form, keys in the order above. Fails only for a float value that JSON
// cannot hold (NaN or an infinity).
Result<std::string> Marshal(const SnapJson& snap);

// ---- Reading form ----

// An XID value read as text: null gives "", a string its text, a number its literal as written.
struct StringAny {
  std::string Value;
};

struct UnmarshalXID {
  uint16_t Id = 0;
  std::string Type;
  std::optional<std::string> Macro;
  std::optional<std::string> Brief;
  StringAny Data;
};

struct UnmarshalAlarmInfo {
  int32_t Total = 0;
  std::optional<std::vector<AlarmItemJson>> AlarmList;  // nullopt: null or absent
};

struct UnmarshalSnapInfo {
  std::optional<std::vector<UnmarshalXID>> XidList;
};

struct SnapUnmarshalJson {
  uint32_t TimeStamp = 0;
  std::string TovaxSn;
  std::optional<std::vector<std::string>> CellixSn;
  UnmarshalAlarmInfo AlarmInfo;
  UnmarshalSnapInfo SnapInfo;
};

// Reads stored snapshot JSON. Keys match case-insensitively, unknown keys are ignored and absent ones keep
// their zero value; a value of the wrong JSON type fails.
Result<SnapUnmarshalJson> UnmarshalSnapJson(std::string_view text);

// Encodes the reading form with the same keys; "data" is always a JSON string.
Result<std::string> Marshal(const SnapUnmarshalJson& snap);

template <class T>
Status XID<T>::CreateXid(const XidIf& other) {
  const auto* same = std::get_if<XID<T>>(&other);
  if (same == nullptr)
    return Fail("invalid type: expected SnapFile::XID<" + std::string(valueTypeName<T>()) + ">");
  *this = *same;
  return {};
}

}  // namespace SnapFile
