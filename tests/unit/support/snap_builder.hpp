#pragma once
// Builds snapshot files byte by byte for tests, benchmarks and fuzz seeds. The CRC here is the plain bitwise
// form of CRC-16/MODBUS, independent of the parser's tables.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snaptest {

using Bytes = std::vector<uint8_t>;

inline uint16_t crcBitwise(const uint8_t* p, std::size_t n) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

template <class T>
void put(Bytes& out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof v);  // the test hosts are little-endian like the devices
  out.insert(out.end(), b, b + sizeof b);
}
inline void putText(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

struct Xid {
  uint8_t idType = 0;
  uint8_t dataType = 0;
  uint16_t id = 0;
  Bytes value;
  std::optional<int32_t> len;  // defaults to the value's size
};
inline Xid U32(uint16_t id, uint32_t v, uint8_t idType = 0) {
  Xid x{idType, 0, id, {}, {}};
  put(x.value, v);
  return x;
}
inline Xid I32(uint16_t id, int32_t v, uint8_t idType = 0) {
  Xid x{idType, 1, id, {}, {}};
  put(x.value, v);
  return x;
}
inline Xid F32(uint16_t id, float v, uint8_t idType = 0) {
  Xid x{idType, 2, id, {}, {}};
  put(x.value, std::bit_cast<uint32_t>(v));
  return x;
}
inline Xid Str(uint16_t id, std::string_view v, uint8_t idType = 1) {
  Xid x{idType, 3, id, {}, {}};
  putText(x.value, v);
  return x;
}

struct Alarm {
  uint16_t code = 0;
  uint8_t level = 0;
  uint8_t needSave = 0;
  uint32_t start = 0;
};

struct Record {
  uint32_t time = 1700000000;
  uint32_t xidTime = 1700000001;
  std::string tovaxSn = "TVX0001";
  std::string cellixSn = "CLX1,CLX2";
  std::vector<Alarm> alarms;
  std::vector<Xid> xids;
  // Overrides that make damaged records.
  std::optional<int32_t> tovaxLen, cellixLen, alarmCount;
  Bytes infoTail;  // raw bytes after the alarm items
  Bytes xidTail;   // raw bytes after the XID entries
  bool badInfoCrc = false;
  bool badXidCrc = false;
};

inline Bytes infoBody(const Record& r) {
  Bytes b;
  putText(b, "HEAD");
  put<int32_t>(b, r.tovaxLen.value_or(static_cast<int32_t>(r.tovaxSn.size())));
  putText(b, r.tovaxSn);
  put<int32_t>(b, r.cellixLen.value_or(static_cast<int32_t>(r.cellixSn.size())));
  putText(b, r.cellixSn);
  put<int32_t>(b, r.alarmCount.value_or(static_cast<int32_t>(r.alarms.size())));
  for (const Alarm& a : r.alarms) {
    put(b, a.code);
    put(b, a.level);
    put(b, a.needSave);
    put(b, a.start);
  }
  b.insert(b.end(), r.infoTail.begin(), r.infoTail.end());
  return b;
}

inline Bytes xidBody(const Record& r) {
  Bytes b;
  for (const Xid& x : r.xids) {
    put(b, x.idType);
    put(b, x.dataType);
    put(b, x.id);
    put<int32_t>(b, x.len.value_or(static_cast<int32_t>(x.value.size())));
    b.insert(b.end(), x.value.begin(), x.value.end());
  }
  b.insert(b.end(), r.xidTail.begin(), r.xidTail.end());
  return b;
}

inline void putPart(Bytes& out, const Bytes& body, uint32_t time, bool badCrc) {
  put<uint16_t>(out, static_cast<uint16_t>(body.size()));
  put<uint16_t>(out, static_cast<uint16_t>(crcBitwise(body.data(), body.size()) ^ (badCrc ? 0x5A5A : 0)));
  put<uint32_t>(out, time);
  out.insert(out.end(), body.begin(), body.end());
}

inline Bytes Encode(const Record& r) {
  Bytes out;
  putPart(out, infoBody(r), r.time, r.badInfoCrc);
  putPart(out, xidBody(r), r.xidTime, r.badXidCrc);
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The file a device leaves after wrapping: the last `tail` bytes of `records` come first.
inline Bytes Wrapped(const Bytes& records, std::size_t tail) {
  // A rotation of a copy: GCC 12 at -O3 reports a false out-of-bounds move for the insert-based form.
  Bytes out(records);
  std::rotate(out.begin(), out.end() - static_cast<std::ptrdiff_t>(tail), out.end());
  return out;
}

}  // namespace snaptest
