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

void run_check(LeadOffState& s) {
  s.phase = CheckPhase::Running;
  s.live_check.store(s.check, std::memory_order_release);
}

}  // namespace detail

double impedance_kohm(double rms_uv, std::uint8_t current) noexcept {
  static constexpr double kCurrentUa[] = {0.006, 0.006, 0.024, 6.0, 24.0};
  const double ua = current < std::size(kCurrentUa) ? kCurrentUa[current] : kCurrentUa[0];
  return rms_uv * 1.4142135623730951 / ua / 1000.0 - 10.0;
}

namespace {

using detail::CheckPhase;
using detail::kNoCheck;
using detail::kNoReply;

// Under the mutex: the check before ends, a new one begins in `phase`.
void next_check(detail::LeadOffState& s, CheckPhase phase, std::uint64_t awaited_reply) {
  ++s.check;
  s.phase = phase;
  s.awaited_reply.store(awaited_reply, std::memory_order_release);
  s.live_check.store(kNoCheck, std::memory_order_release);
}

bool awaits(std::uint64_t awaited, std::uint32_t msg_id) {
  return awaited != kNoReply &&
         (static_cast<std::uint32_t>(awaited >> 32) == msg_id || static_cast<std::uint32_t>(awaited) == msg_id);
}

}  // namespace

std::uint64_t start_leadoff(bool loop_check, std::uint8_t freq, std::uint8_t current,
                            LeadOffCallbackHandle callback, StartIds ids, std::shared_ptr<const StartSite> site,
                            const std::function<void()>& take_place) {
  auto& s = detail::leadoff_state();
  std::uint64_t check;
  {
    BlockingLock lock(s.mutex);
    next_check(s, CheckPhase::AwaitingStart, std::uint64_t{ids.first} << 32 | ids.second);
    check = s.check;
    std::swap(s.site, site);
    s.loop_check = loop_check;
    s.chip = 1;
    s.restart_discards = 1;
    s.freq = freq;
    s.current = current;
    s.impedances.fill(0.0f);
    for (auto& b : s.buffers) b.clear();
    std::swap(s.callback, callback);
    if (take_place) take_place();
  }
  // `callback` (and `site`) now hold the replaced ones; they go here, unlocked.
  return check;
}

void leadoff_start_boundary(std::uint64_t check, bool went_out) noexcept {
  detail::raise_to(detail::leadoff_state().boundary, check << 1 | (went_out ? 1u : 0u));
}

void stop_leadoff(const std::function<void()>& take_place) {
  auto& s = detail::leadoff_state();
  BlockingLock lock(s.mutex);
  next_check(s, CheckPhase::Ended, kNoReply);
  s.site.reset();
  take_place();
}

void leadoff_reply(std::uint32_t msg_id) {
  auto& s = detail::leadoff_state();
  if (!awaits(s.awaited_reply.load(std::memory_order_acquire), msg_id)) return;
  BlockingLock lock(s.mutex);
  // Set only from a start to its reply: the test again, under the lock.
  if (!awaits(s.awaited_reply.load(std::memory_order_relaxed), msg_id)) return;
  // Whatever the buffers hold came before the reply: the check before's.
  for (auto& b : s.buffers) b.clear();
  detail::run_check(s);
  s.awaited_reply.store(kNoReply, std::memory_order_release);
  // The reply came after the request went out: its connection is known.
  s.replying_connection = s.site ? s.site->connection() : 0;
}

void set_env_noise_filter_cfg(data_handler::NoiseTypes noise_type, double fs) {
  auto& s = detail::leadoff_state();
  BlockingLock lock(s.mutex);
  data_handler::set_env_noise_filter_cfg(noise_type, fs);
  s.result_blocks = leadoff_result_blocks(fs);
}

bool leadoff_check_live(std::uint64_t check) noexcept {
  return detail::leadoff_state().live_check.load(std::memory_order_acquire) == check;
}

void clear_imp_eeg_buffers() {
  auto& s = detail::leadoff_state();
  BlockingLock lock(s.mutex);
  for (auto& b : s.buffers) b.clear();
}

LeadOffView leadoff_view() {
  auto& s = detail::leadoff_state();
  BlockingLock lock(s.mutex);
  LeadOffView v{s.chip, s.freq, s.current, s.loop_check, s.restart_discards, {}, s.result_blocks, s.impedances,
                static_cast<bool>(s.callback), s.phase == CheckPhase::Running,
                s.phase == CheckPhase::AwaitingReply};
  for (std::size_t i = 0; i < kChipCount; ++i) v.buffered[i] = s.buffers[i].size();
  return v;
}

}  // namespace rdz::wendle
