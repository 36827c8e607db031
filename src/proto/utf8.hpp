#pragma once
#include <string_view>

namespace rdz::proto {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace rdz::proto
