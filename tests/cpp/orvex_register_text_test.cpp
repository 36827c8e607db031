/*
 * Checks conversion between text and 16-bit registers, each holding two characters, high byte
 * first. To text, trailing NULs go, a leading NUL stays and byte 0xE9 comes out as the UTF-8 bytes
 * C3 A9; to registers, an odd last byte gets a zero low byte and the result is padded to ten
 * registers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvex/register_text.hpp"

using Bytes = std::vector<std::uint8_t>;

TEST(RegisterConversions, ToString) {
  using rdz::orvex::registers_to_string;
  auto str = [](std::vector<std::uint16_t> r) { return registers_to_string(r); };
  EXPECT_EQ(str({0x4142, 0x4300}), "ABC");
  EXPECT_EQ(str({0x0041, 0x4200}), std::string("\0AB", 3));
  EXPECT_EQ(str({0x0000, 0x0000}), "");
  EXPECT_EQ(str({}), "");
  EXPECT_EQ(str({0x00E9}), std::string("\0\xC3\xA9", 3));  // NUL, e-acute as UTF-8
  EXPECT_EQ(str({0x4142, 0x0000}), "AB");
}

TEST(RegisterConversions, FromBytes) {
  using rdz::orvex::registers_from_bytes;
  const Bytes abc{0x41, 0x42, 0x43};
  std::vector<std::uint16_t> want{0x4142, 0x4300};
  want.resize(10, 0);
  EXPECT_EQ(registers_from_bytes(abc), want);
  EXPECT_EQ(registers_from_bytes({}), std::vector<std::uint16_t>(10, 0));
  // Longer input isn't cut to ten: 24 and 30 bytes give 12 and 15 registers.
  EXPECT_EQ(registers_from_bytes(Bytes(24, 1)).size(), 12u);
  EXPECT_EQ(registers_from_bytes(Bytes(30, 1)).size(), 15u);
}
