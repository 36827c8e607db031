#include "orvex/dfu/silence_bound.hpp"

#include <cstdlib>

namespace rdz::orvex::dfu {

std::chrono::milliseconds silence_limit() {
  if (const char* v = std::getenv(kSilenceLimitEnv); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0 && ms < static_cast<unsigned long long>(kSilenceLimit.count()))
      return std::chrono::milliseconds(ms);
  }
  return kSilenceLimit;
}

}  // namespace rdz::orvex::dfu
