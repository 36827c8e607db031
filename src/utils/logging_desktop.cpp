/*
 * Installs one process-wide console subscriber and prints platform events to stdout through it.
 * init_desktop_logging publishes the subscriber once into an atomic pointer. platform_event reads
 * that pointer, drops events above its level and writes a UTC-stamped line, coloured or plain.
 */
#include "utils/logging_desktop.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/version.hpp"
#include "base/error.hpp"

namespace rdz::log {

namespace {

struct ConsoleSubscriber {
  Level max_level;
  bool colour;
};

std::atomic<ConsoleSubscriber*> g_default{nullptr};
std::once_flag g_once;

bool valid_utf8(const unsigned char* s) {
  while (*s) {
    // The sequence length comes from the lead byte's high bits: 0xC3 >> 5 is 0x6, so exactly one
    // 10xxxxxx byte must follow, and any other lead byte fails.
    int extra = *s < 0x80 ? 0 : (*s >> 5) == 0x6 ? 1 : (*s >> 4) == 0xE ? 2 : (*s >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) return false;
    ++s;
    for (int i = 0; i < extra; ++i, ++s)
      if ((*s & 0xC0) != 0x80) return false;
  }
  return true;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    default: return "TRACE";
  }
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

}  // namespace

bool colour_wanted(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !valid_utf8(reinterpret_cast<const unsigned char*>(no_color));
}

void init_desktop_logging(Level max_level, bool colour) {
  // If the lambda throws, call_once leaves the flag unset, so a later call tries again; the
  // version line is logged on every call.
  std::call_once(g_once, [&] {
    auto* sub = new ConsoleSubscriber{max_level, colour};
    ConsoleSubscriber* expected = nullptr;
    if (!g_default.compare_exchange_strong(expected, sub)) {
      delete sub;
      throw rdz::Panic("Failed to set subscriber");
    }
  });
  RDZ_INFO("ra_duvuvi_zaz::utils::logging_desktop", "ra_duvuvi_zaz version: {}", base::version());
}

void platform_event(Level level, std::string_view target, std::string_view message) {
  ConsoleSubscriber* sub = g_default.load(std::memory_order_acquire);
  // Before init there is no subscriber and every event is dropped; after it, an event whose level
  // value exceeds max_level's is dropped.
  if (sub == nullptr || static_cast<int>(level) > static_cast<int>(sub->max_level)) return;
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // A value of 1'500'000 us gives second 1 and fraction 500000.
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = sub->colour
      ? fmt::format("\x1b[2m{}.{:06}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, us % 1000000,
                    level_colour(level), level_name(level), target, message)
      : fmt::format("{}.{:06}Z {} {}: {}\n", stamp, us % 1000000, level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace rdz::log
