#include "function/SnapFile/crc16.hpp"

#include <bit>
#include <cstring>

namespace SnapFile {
namespace {

constexpr uint16_t kPolyReflected = 0xA001;  // 0x8005 bit-reversed

constexpr std::array<uint16_t, 256> makeByteTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? static_cast<uint16_t>((crc >> 1) ^ kPolyReflected) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

// Slicing-by-16: table k advances the CRC of a byte followed by k zero bytes, so sixteen independent lookups
// fold sixteen input bytes at once. Snapshot files are almost all CRC-covered payload, which makes this one
// of the parser's hot loops.
using SliceTables = std::array<std::array<uint16_t, 256>, 16>;

constexpr SliceTables makeSliceTables() {
  SliceTables t{};
  t[0] = makeByteTable();
  for (std::size_t k = 1; k < t.size(); ++k)
    for (unsigned i = 0; i < 256; ++i)
      t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFU]);
  return t;
}

constexpr SliceTables kSlices = makeSliceTables();
static_assert(kSlices[0][1] == 0xC0C1);

uint64_t loadLe64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

const std::array<uint16_t, 256> gCrc16Table = kSlices[0];

uint16_t Crc16Modbus(std::span<const uint8_t> data) noexcept {
  uint32_t crc = 0xFFFF;
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 16; n -= 16, p += 16) {
    const uint64_t lo = loadLe64(p) ^ crc;
    const uint64_t hi = loadLe64(p + 8);
    crc = kSlices[15][lo & 0xFF] ^ kSlices[14][(lo >> 8) & 0xFF] ^ kSlices[13][(lo >> 16) & 0xFF] ^
          kSlices[12][(lo >> 24) & 0xFF] ^ kSlices[11][(lo >> 32) & 0xFF] ^ kSlices[10][(lo >> 40) & 0xFF] ^
          kSlices[9][(lo >> 48) & 0xFF] ^ kSlices[8][lo >> 56] ^ kSlices[7][hi & 0xFF] ^
          kSlices[6][(hi >> 8) & 0xFF] ^ kSlices[5][(hi >> 16) & 0xFF] ^ kSlices[4][(hi >> 24) & 0xFF] ^
          kSlices[3][(hi >> 32) & 0xFF] ^ kSlices[2][(hi >> 40) & 0xFF] ^ kSlices[1][(hi >> 48) & 0xFF] ^
          kSlices[0][hi >> 56];
  }
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kSlices[0][(crc ^ *p) & 0xFF];
  return static_cast<uint16_t>(crc);
}

}  // namespace SnapFile
