#pragma once
// The hand's text fields (serial number, firmware versions, factory key) as
// registers: two bytes per register, high byte first.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rdz::orvex {

// Registers as text: high byte then low byte, each byte one Latin-1
// character (returned as UTF-8), trailing NULs dropped.
std::string registers_to_string(std::span<const std::uint16_t> registers);
// Bytes as big-endian registers, an odd last byte in the high half, padded
// with zero registers to at least 10.
std::vector<std::uint16_t> registers_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace rdz::orvex
