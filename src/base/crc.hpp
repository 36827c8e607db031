#pragma once
// The checksums of every wire format: Modbus RTU, device frames and firmware images.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rdz::base {

namespace detail {
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    table[i] = crc;
  }
  return table;
}
inline constexpr auto kCrc16Table = make_crc16_table();
}  // namespace detail

// CRC-16/MODBUS: reflected 0x8005, init 0xFFFF, no final xor. Stored low byte first.
constexpr std::uint16_t crc16_modbus(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF) {
  for (std::uint8_t byte : data)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrc16Table[(crc ^ byte) & 0xFF]);
  return crc;
}

// CRC-32/MPEG-2 over little-endian 32-bit words (a word-wise hardware CRC unit):
// init 0xFFFFFFFF, no reflection, no final xor; a short last group is
// zero-extended in its high bytes. Stored high byte first.
std::uint32_t stm32_crc32(std::span<const std::uint8_t> data);

}  // namespace rdz::base
