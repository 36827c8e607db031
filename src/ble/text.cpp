/*
 * Turns peripheral byte strings into text and prints values in a quoted, escaped debug form.
 * Decoding walks the bytes with a UTF-8 checker. At each position it reports either the length of
 * a valid sequence or how many bytes to replace. Both debug forms share one escaping routine.
 */
#include "ble/text.hpp"

#include <fmt/format.h>

namespace rdz::ble {

namespace {

// Length of the valid sequence starting at `i`, or the length of its longest
// valid prefix (at least 1) negated.
int sequence_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  const std::uint8_t c = b[i];
  if (c < 0x80) return 1;
  int len;
  // The range for the second byte excludes overlong forms (after E0 and F0), surrogates (after ED)
  // and code points past U+10FFFF (after F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Bytes C0, C1, F5 to FF and stray continuation bytes are replaced one byte at a time.
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + static_cast<std::size_t>(k) >= b.size()) return -k;
    const std::uint8_t d = b[i + static_cast<std::size_t>(k)];
    // For example, in E2 82 41 the bytes E2 82 are a valid prefix, so -2 is returned. One U+FFFD
    // then replaces both bytes, and 41 is decoded normally.
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return -k;
  }
  return len;
}

void append_escaped(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string utf8_lossy(const std::vector<std::uint8_t>& b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const int n = sequence_at(b, i);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(b.data() + i), static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string debug_string(const std::string& s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

std::string debug_form(const BLEDeviceInfo& info) {
  std::string out = "BLEDeviceInfo { manufacturer: ";
  append_escaped(out, info.manufacturer);
  out += ", model: ";
  append_escaped(out, info.model);
  out += ", serial: ";
  append_escaped(out, info.serial);
  out += ", hardware: ";
  append_escaped(out, info.hardware);
  out += ", firmware: ";
  append_escaped(out, info.firmware);
  out += " }";
  return out;
}

}  // namespace rdz::ble
