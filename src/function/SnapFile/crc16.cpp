#include "function/SnapFile/crc16.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace SnapFile {
namespace {

constexpr uint16_t kPolyReflected = 0xA001;  // 0x8005 bit-reversed
constexpr uint16_t kInit = 0xFFFF;

constexpr std::array<uint16_t, 256> makeByteTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1U) ? static_cast<uint16_t>((crc >> 1) ^ kPolyReflected) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

// Slicing-by-16: table k advances the CRC of a byte followed by k zero bytes, so sixteen independent lookups
// fold sixteen input bytes at once. Used where carry-less multiplication is not available.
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

uint32_t bytewise(uint32_t crc, const uint8_t* p, std::size_t n) noexcept {
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kSlices[0][(crc ^ *p) & 0xFF];
  return crc;
}

uint32_t sliced(uint32_t crc, const uint8_t* p, std::size_t n) noexcept {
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
  return bytewise(crc, p, n);
}

#if defined(__x86_64__)
// Carry-less multiplication folding. With a zero initial value the CRC is linear and depends only on the
// message polynomial modulo P = x^16 + x^15 + x^2 + 1, so a 16-byte block C0 followed by C1 can be replaced
// by C1 xor G, with G = C0 * x^128 mod P computed from C0's two halves and two constants. In the reflected
// bit order a 64-bit half holds degree 63-i in bit i, and a carry-less product of two such values lands one
// place short, which the constants absorb by using x^191 and x^127 instead of x^192 and x^128.
constexpr uint32_t xPowModP(unsigned k) {
  uint32_t r = 1;  // normal bit order: bit d holds degree d
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000U) r ^= 0x18005U;
  }
  return r;
}
constexpr uint64_t reflect64(uint32_t poly) {
  uint64_t out = 0;
  for (unsigned d = 0; d < 17; ++d)
    if (poly & (1U << d)) out |= uint64_t{1} << (63 - d);
  return out;
}
// Constants that move a block forward by 16 bytes (one block) and by 64 bytes (four blocks).
constexpr uint64_t kFold16High = reflect64(xPowModP(128 + 64 - 1));  // for the block's first eight bytes
constexpr uint64_t kFold16Low = reflect64(xPowModP(128 - 1));        // for its last eight bytes
constexpr uint64_t kFold64High = reflect64(xPowModP(512 + 64 - 1));
constexpr uint64_t kFold64Low = reflect64(xPowModP(512 - 1));

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)),
                       next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t folded(const uint8_t* p, std::size_t n) noexcept {
  const auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i k16 = _mm_set_epi64x(static_cast<long long>(kFold16Low), static_cast<long long>(kFold16High));
  const __m128i k64 = _mm_set_epi64x(static_cast<long long>(kFold64Low), static_cast<long long>(kFold64High));
  // The initial value enters as the first two message bytes xored with it.
  const __m128i init = _mm_cvtsi32_si128(kInit);
  __m128i acc = _mm_xor_si128(load(p), init);
  p += 16;
  n -= 16;
  if (n >= 112) {
    // Four blocks in flight hide the multiplier's latency.
    __m128i a1 = load(p), a2 = load(p + 16), a3 = load(p + 32);
    p += 48;
    n -= 48;
    for (; n >= 64; n -= 64, p += 64) {
      acc = fold(acc, k64, load(p));
      a1 = fold(a1, k64, load(p + 16));
      a2 = fold(a2, k64, load(p + 32));
      a3 = fold(a3, k64, load(p + 48));
    }
    acc = fold(fold(fold(acc, k16, a1), k16, a2), k16, a3);
  }
  for (; n >= 16; n -= 16, p += 16) acc = fold(acc, k16, load(p));
  alignas(16) uint8_t block[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(block), acc);
  // The folded block is reduced with one slicing step (sixteen independent lookups) rather than byte by
  // byte, which would chain sixteen dependent lookups at the end of every part.
  return bytewise(sliced(0, block, 16), p, n);
}

bool hasClmul() noexcept {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

const std::array<uint16_t, 256> gCrc16Table = kSlices[0];

uint16_t Crc16Modbus(std::span<const uint8_t> data) noexcept {
#if defined(__x86_64__)
  if (data.size() >= 32 && hasClmul()) return static_cast<uint16_t>(folded(data.data(), data.size()));
#endif
  return static_cast<uint16_t>(sliced(kInit, data.data(), data.size()));
}

}  // namespace SnapFile
