#pragma once
// The two frame checksums.
#include <cstddef>
#include <cstdint>
#include <span>

namespace rdz::proto {

// CRC-16/MODBUS: reflected 0x8005, init 0xFFFF, no final xor. Stored low byte first.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data);

// CRC-32/MPEG-2 over little-endian 32-bit words (the STM32 CRC unit): init
// 0xFFFFFFFF, no reflection, no final xor; a short last group is zero-extended
// in its high bytes. Stored high byte first.
std::uint32_t stm32_crc32(std::span<const std::uint8_t> data);

}  // namespace rdz::proto
