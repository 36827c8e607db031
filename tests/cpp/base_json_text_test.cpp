// The JSON string literal every JSON writer of the module shares.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"

namespace {

std::string json_literal(std::string_view text) {
  std::string out = "kept:";
  rdz::base::append_json_string(out, text);
  return out;
}

TEST(JsonText, EveryControlCharacterIsEscaped) {
  const char* const expected[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 32; ++c)
    EXPECT_EQ(json_literal(std::string(1, static_cast<char>(c))), std::string("kept:\"") + expected[c] + "\"") << c;
}

TEST(JsonText, OtherBytesPassThrough) {
  EXPECT_EQ(json_literal(""), "kept:\"\"");
  EXPECT_EQ(json_literal("a\"b\\c/"), "kept:\"a\\\"b\\\\c/\"");
  // DEL, UTF-8 and stray high bytes are written as they are.
  EXPECT_EQ(json_literal("\x7f\xC3\xA9\xff"), "kept:\"\x7f\xC3\xA9\xff\"");
}

}  // namespace
