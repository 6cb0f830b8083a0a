#pragma once
// CRC-16/MODBUS (reflected polynomial 0x8005, initial value 0xFFFF, no final XOR) as the devices compute it
// over each data part of a snapshot record.
#include <array>
#include <cstdint>
#include <span>

namespace SnapFile {

// The classic one-byte-at-a-time table; the parser also uses derived tables to take eight bytes per step.
extern const std::array<uint16_t, 256> gCrc16Table;

uint16_t Crc16Modbus(std::span<const uint8_t> data) noexcept;

}  // namespace SnapFile
