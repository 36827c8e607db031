/*
 * Checks names for an embedded NUL and escapes names for display. shown_name leaves printable
 * bytes and bytes from 0x80 up unchanged and writes other control bytes as \x and two lowercase
 * hex digits, so 0x1B becomes \x1b.
 */
#include "base/system_name.hpp"

namespace rdz::base {

bool names_nothing(std::string_view name) { return name.find('\0') != std::string_view::npos; }

std::string shown_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      // The backslash is doubled so that a literal backslash cannot be read as the start of one of
      // the escapes below.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace rdz::base
