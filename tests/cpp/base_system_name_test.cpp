// Names that reach the system, and how texts quote them.
#include <gtest/gtest.h>

#include <string>

#include "base/system_name.hpp"

namespace {

using namespace std::string_literals;
using rdz::base::names_nothing;
using rdz::base::shown_name;

TEST(SystemName, ANulAnywhereNamesNothing) {
  for (const std::string& name : {"\0"s, "/dev/ttyUSB0\0"s, "/dev/pts/0\0junk"s, "\0/dev/pts/0"s})
    EXPECT_TRUE(names_nothing(name)) << shown_name(name);
  for (const std::string& name : {""s, "/dev/ttyUSB0"s, "fw.bin"s, "::1"s, "a b\tc"s})
    EXPECT_FALSE(names_nothing(name)) << name;
}

TEST(SystemName, TextsShowControlCharactersEscaped) {
  EXPECT_EQ(shown_name("/dev/pts/0\0junk"s), "/dev/pts/0\\x00junk");
  EXPECT_EQ(shown_name("a\tb\nc\rd\\e\x01\x1f\x7f"s), "a\\tb\\nc\\rd\\\\e\\x01\\x1f\\x7f");
  // An ordinary name, UTF-8 included, reads unchanged.
  EXPECT_EQ(shown_name("/dev/ttyUSB0 caf\xC3\xA9"s), "/dev/ttyUSB0 caf\xC3\xA9");
}

}  // namespace
