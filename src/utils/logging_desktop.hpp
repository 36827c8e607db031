#pragma once
// The console log subscriber: prints the events that platform components
// report through their own event facility. The module's own records never
// reach it; they go through the logging facade to Python.
#include <string_view>

#include "base/log.hpp"

namespace rdz::log {

// Builds the console subscriber with `max_level` and `colour` (once per
// process) and logs the version line. Throws rdz::Panic("Failed to set
// subscriber") when another default subscriber is installed already.
void init_desktop_logging(Level max_level, bool colour);

// The platform components' event facility.
void platform_event(Level level, std::string_view target, std::string_view message);

inline constexpr const char* kNoColorVar = "NO_COLOR";
// Colour is off only when NO_COLOR is set, valid UTF-8 and not empty.
bool colour_wanted(const char* no_color);

}  // namespace rdz::log
