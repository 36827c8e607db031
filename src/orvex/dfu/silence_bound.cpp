/*
 * Takes the setting's millisecond count when it is positive and below kSilenceLimit, otherwise
 * kSilenceLimit.
 */
#include "orvex/dfu/silence_bound.hpp"

#include "base/millis_setting.hpp"

namespace rdz::orvex::dfu {

std::chrono::milliseconds silence_limit(const char* setting) {
  const auto ms = base::millis_setting(setting);
  if (ms && ms->count() > 0 && *ms < kSilenceLimit) return *ms;
  return kSilenceLimit;
}

}  // namespace rdz::orvex::dfu
