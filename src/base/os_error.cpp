/*
 * Turns error numbers and error codes into English text without strerror's shared buffer or
 * message catalogue. On glibc 2.32 and later a constant table is read and an unknown number gets a
 * formatted fallback. Otherwise GNU strerror_r fills a stack buffer, which is copied into the
 * returned string before the function returns.
 */
#include "base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace rdz::base {

std::string os_error_words(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // A constant table: no buffer, no locale.
  if (const char* words = strerrordesc_np(err)) return words;
  return fmt::format("Unknown error {}", err);
#else
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU form: the caller's buffer, or a constant
#endif
}

std::string os_error(int err) { return fmt::format("{} (os error {})", os_error_words(err), err); }

std::string error_text(const std::error_code& ec) {
  // Only the system category gets "(os error N)"; the generic category gets the words alone
  // through error_words.
  if (ec.category() == std::system_category()) return os_error(ec.value());
  return error_words(ec);
}

std::string error_words(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_words(ec.value());
  return ec.message();
}

}  // namespace rdz::base
