#include "wendle/leadoff.hpp"

#include <iterator>
#include <utility>

#include "wendle/blocking.hpp"
#include "wendle/leadoff_state.hpp"

namespace rdz::wendle {

namespace detail {

// Leaked on purpose: the dispatch may still run at process exit. Made as the
// library loads, before a worker could be the first to ask (see buffers.cpp).
LeadOffState& g_leadoff = *new LeadOffState();
LeadOffState& leadoff_state() { return g_leadoff; }

}  // namespace detail

double impedance_kohm(double rms_uv, std::uint8_t current) noexcept {
  static constexpr double kCurrentUa[] = {0.006, 0.006, 0.024, 6.0, 24.0};
  const double ua = current < std::size(kCurrentUa) ? kCurrentUa[current] : kCurrentUa[0];
  return rms_uv * 1.4142135623730951 / ua / 1000.0 - 10.0;
}

void start_leadoff(bool loop_check, std::uint8_t freq, std::uint8_t current,
                   LeadOffCallbackHandle callback) {
  auto& s = detail::leadoff_state();
  {
    BlockingLock lock(s.mutex);
    s.loop_check = loop_check;
    s.chip = 1;
    s.restart_discards = 1;
    s.freq = freq;
    s.current = current;
    s.impedances.fill(0.0f);
    for (auto& b : s.buffers) b.clear();
    std::swap(s.callback, callback);
  }
  // `callback` now holds the replaced one; it goes here, unlocked.
}

void clear_imp_eeg_buffers() {
  auto& s = detail::leadoff_state();
  BlockingLock lock(s.mutex);
  for (auto& b : s.buffers) b.clear();
}

LeadOffView leadoff_view() {
  auto& s = detail::leadoff_state();
  BlockingLock lock(s.mutex);
  LeadOffView v{s.chip, s.freq, s.current, s.loop_check, s.restart_discards, {}, s.impedances,
                static_cast<bool>(s.callback)};
  for (std::size_t i = 0; i < kChipCount; ++i) v.buffered[i] = s.buffers[i].size();
  return v;
}

}  // namespace rdz::wendle
