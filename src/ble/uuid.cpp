/*
 * Turns UUID text into lower-case hyphenated form after removing a urn or brace wrapper. It also
 * builds full UUIDs from 16-bit Bluetooth identifiers.
 */
#include "ble/uuid.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/error.hpp"

namespace rdz::ble {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::string parse_uuid(std::string_view text) {
  std::string_view s = text;
  if (starts_with_nocase(s, "urn:uuid:")) s.remove_prefix(9);
  else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32)
    throw Error(fmt::format("invalid UUID \"{}\": expected 32 hexadecimal digits", text));
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Reported positions are 1-based within the unwrapped text. For example,
    // "{0D740001D26F4DBB95E8A4F5C55C57A9}" passes as 32 digits and becomes
    // "0d740001-d26f-4dbb-95e8-a4f5c55c57a9".
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') throw Error(fmt::format("invalid UUID \"{}\": expected '-' at {}", text, i + 1));
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw Error(fmt::format("invalid UUID \"{}\": invalid character at {}", text, i + 1));
    digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

std::string bluetooth_uuid(std::uint16_t short_id) {
  // For example, 0x2A19 gives "00002a19-0000-1000-8000-00805f9b34fb".
  return fmt::format("0000{:04x}-0000-1000-8000-00805f9b34fb", short_id);
}

}  // namespace rdz::ble
