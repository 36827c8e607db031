/*
 * Checks four things: how an error renders its chain of causes, that logging evaluates no
 * arguments when nothing records them, when console colour is wanted, and that OS error texts
 * match strerror.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log.hpp"

TEST(ErrorChain, FormsOfOneAndSeveralCauses) {
  rdz::Error bare("timeout");
  EXPECT_EQ(bare.chain(), "timeout");

  auto one = bare.context("read failed");
  EXPECT_EQ(one.chain(), "read failed\n\nCaused by:\n    timeout");

  // With two or more causes, each is numbered from 0, nearest first; a single cause stands
  // unnumbered.
  auto two = one.context("Error getting finger positions");
  EXPECT_EQ(two.chain(),
            "Error getting finger positions\n\nCaused by:\n    0: read failed\n    1: timeout");

  // Each line of a multi-line cause is indented on its own under "Caused by:".
  auto multiline = rdz::Error("a\nb").context("outer");
  EXPECT_EQ(multiline.chain(), "outer\n\nCaused by:\n    a\n    b");
}

TEST(LogFacade, WithoutSinkNothingIsFormatted) {
  bool formatted = false;
  auto probe = [&] { formatted = true; return 1; };
  // probe() runs only if the macro evaluates its arguments, which it must not do without a sink.
  RDZ_INFO("ra_duvuvi_zaz::test", "{}", probe());
  EXPECT_FALSE(formatted);
}

#include "utils/logging_desktop.hpp"

TEST(ConsoleSubscriber, NoColorRule) {
  // An absent or empty value keeps colour; a non-empty text such as "1" turns it off.
  EXPECT_TRUE(rdz::log::colour_wanted(nullptr));
  EXPECT_TRUE(rdz::log::colour_wanted(""));
  EXPECT_FALSE(rdz::log::colour_wanted("1"));
  EXPECT_TRUE(rdz::log::colour_wanted("\xff\xfe"));  // not valid Unicode: colour stays on
}

#include <cstring>
#include <future>
#include <system_error>

#include "base/os_error.hpp"

// The C library's own words, as strerror gives them in the C locale, without
// its buffer; an unknown number as strerror names it.
TEST(OsError, WordsAreStrerrorsInTheCLocale) {
  for (int err : {ENOENT, EIO, EACCES, EBUSY, 0, 4095, -1})
    EXPECT_EQ(rdz::base::os_error_words(err), std::strerror(err)) << err;
  // os_error adds the number after the words: EIO is 5, giving "(os error 5)".
  EXPECT_EQ(rdz::base::os_error(EIO), "Input/output error (os error 5)");
  EXPECT_EQ(rdz::base::error_text(std::error_code(EIO, std::system_category())), "Input/output error (os error 5)");
  EXPECT_EQ(rdz::base::error_words(std::make_error_code(std::errc::io_error)), "Input/output error");
  // A code outside the system category keeps its own message() unchanged.
  const auto other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(rdz::base::error_text(other), other.message());
}
