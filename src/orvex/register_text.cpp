/*
 * Converts between the hand's register text and bytes. registers_to_string unpacks each register
 * high byte first and widens every byte from Latin-1 to UTF-8. registers_from_bytes packs bytes
 * back big-endian into at least ten registers.
 */
#include "orvex/register_text.hpp"

#include <algorithm>

namespace rdz::orvex {

std::string registers_to_string(std::span<const std::uint16_t> registers) {
  std::string latin1;
  latin1.reserve(registers.size() * 2);
  for (std::uint16_t r : registers) {
    latin1.push_back(static_cast<char>(r >> 8));
    latin1.push_back(static_cast<char>(r & 0xFF));
  }
  while (!latin1.empty() && latin1.back() == '\0') latin1.pop_back();
  std::string utf8;
  utf8.reserve(latin1.size());
  for (char ch : latin1) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      // Each byte at or above 0x80 becomes two UTF-8 bytes, e.g. 0xE9 gives 0xC0|(0xE9>>6)=0xC3
      // and 0x80|(0xE9&0x3F)=0xA9.
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return utf8;
}

std::vector<std::uint16_t> registers_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> regs;
  regs.reserve(std::max<std::size_t>(10, (bytes.size() + 1) / 2));
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint16_t hi = bytes[i];
    // An odd last byte gets a zero low byte: bytes 0x41 0x42 0x43 give 0x4142 and 0x4300, then
    // eight zero registers.
    std::uint16_t lo = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    regs.push_back(static_cast<std::uint16_t>((hi << 8) | lo));
  }
  while (regs.size() < 10) regs.push_back(0);
  return regs;
}

}  // namespace rdz::orvex
