#pragma once
// The text of an operating system error, made without strerror or an error
// code's message() (which calls it): strerror may fill a shared buffer, and
// outside the C locale it looks the words up in a message catalogue, which
// reads LANGUAGE from the environment and the locale Python's setlocale
// changes. Workers make these texts beside Python; the words are the C
// library's English ones, as strerror gives them in the C locale.
#include <string>
#include <system_error>

namespace rdz::base {

// "No such file or directory", or "Unknown error N".
std::string os_error_words(int err);
// "No such file or directory (os error 2)".
std::string os_error(int err);
// os_error() for an error of the system category; the words alone for the
// generic one; any other category's own message.
std::string error_text(const std::error_code& ec);
// The words alone for the system and generic categories, else the message.
std::string error_words(const std::error_code& ec);

}  // namespace rdz::base
