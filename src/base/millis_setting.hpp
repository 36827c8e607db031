#pragma once
// A test setting that counts milliseconds, as an environment variable gives
// it: its value (or nullptr) read as a decimal count up to a day, else none.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace rdz::base {

inline std::optional<std::chrono::milliseconds> millis_setting(const char* setting) {
  constexpr unsigned long long kDay = 86'400'000;
  if (setting == nullptr || *setting == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long ms = std::strtoull(setting, &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || ms > kDay) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace rdz::base
