/*
 * Parses and prints six-byte peripheral addresses, and turns bad input into an Error. The Error
 * quotes at most 64 code points of the caller's text, with control characters escaped. Parsing
 * splits on ':' before checking any field, so a bad field is reported before a wrong field count.
 */
#include "ble/ids.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "ble/text.hpp"

namespace rdz::ble {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any non-hexadecimal character gives -1, which the parser turns into an error.
  return -1;
}

// A caller's text may be anything: quoted escaped, and only its first
// characters (code points, never a split sequence).
constexpr std::size_t kQuotedChars = 64;

std::string quoted(std::string_view text) {
  std::size_t chars = 0, end = 0;
  for (; end < text.size(); ++end) {
    const bool lead = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    // Only lead bytes are counted, and the loop stops at the 65th code point's lead byte, so a
    // multi-byte character is never cut.
    if (lead && chars++ == kQuotedChars) break;
  }
  return debug_string(std::string(text.substr(0, end)));
}

[[noreturn]] void refuse(std::string_view text, std::string_view why) {
  throw Error(fmt::format("Invalid peripheral id {}: {}", quoted(text), why));
}

}  // namespace

Address parse_bd_addr(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                        : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  Address addr{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (!f.empty() && f.front() == '+') f.remove_prefix(1);
    if (f.empty()) refuse(text, fmt::format("field {} is empty", i + 1));
    unsigned value = 0;
    for (char c : f) {
      const int d = hex_digit(c);
      if (d < 0) refuse(text, fmt::format("field {} is not a hexadecimal number", i + 1));
      value = value * 16 + static_cast<unsigned>(d);
      // The check runs after every digit, so leading zeros such as "+00FF" are accepted, while a
      // value above 0xFF fails at once.
      if (value > 0xFF) refuse(text, fmt::format("field {} is above 0xFF", i + 1));
    }
    // Extra fields are still checked but not stored. For example, "1:2" then fails with "found 2",
    // and "" fails earlier with "field 1 is empty".
    if (i < addr.size()) addr[i] = static_cast<std::uint8_t>(value);
  }
  if (fields.size() != addr.size())
    refuse(text, fmt::format("expected 6 fields, found {}", fields.size()));
  return addr;
}

std::string format_peripheral_id(const Address& a) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

std::string device_path_element(const Address& a) {
  return fmt::format("dev_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace rdz::ble

extern "C" __attribute__((visibility("default"))) void free_string(char* s) {
  if (s == nullptr) return;
  s[0] = '\0';
  std::free(s);
}
