#pragma once
// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final xor.
// Sent on the wire low byte first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rdz::modbus {

namespace detail {
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint16_t i = 0; i < 256; ++i) {
    std::uint16_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    table[i] = crc;
  }
  return table;
}
inline constexpr auto kCrc16Table = make_crc16_table();
}  // namespace detail

constexpr std::uint16_t crc16_modbus(std::span<const std::uint8_t> data,
                                     std::uint16_t crc = 0xFFFF) {
  for (std::uint8_t byte : data)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrc16Table[(crc ^ byte) & 0xFF]);
  return crc;
}

}  // namespace rdz::modbus
