#pragma once
// JSON string literals, shared by every JSON writer of the module so they all
// escape alike: the two-character escapes where JSON has one, \u00XX (lower
// case) for the other control characters, every other byte as it is.
#include <string>
#include <string_view>

namespace rdz::base {

// Appends `text` to `out` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace rdz::base
