#include "orvex/dfu/silence_bound.hpp"

#include <cstdlib>

namespace rdz::orvex::dfu {

std::chrono::milliseconds silence_limit(const char* setting) {
  if (setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(setting, &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0 && ms < static_cast<unsigned long long>(kSilenceLimit.count()))
      return std::chrono::milliseconds(ms);
  }
  return kSilenceLimit;
}

}  // namespace rdz::orvex::dfu
