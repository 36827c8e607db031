#include "wendle/buffers.hpp"

#include <malloc.h>

#include <algorithm>

#include "wendle/blocking.hpp"
#include "wendle/buffers_state.hpp"

namespace rdz::wendle {

namespace detail {

void return_free_pages() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Leaked on purpose: workers may still append at process exit. Made as the
// library loads: one made on first use, by a worker, would leave its static's
// guard held in a child forked meanwhile.
EegState& g_eeg = *new EegState();
ImuState& g_imu = *new ImuState();
EegState& eeg() { return g_eeg; }
ImuState& imu() { return g_imu; }

}  // namespace detail

using detail::eeg;
using detail::imu;
using detail::most_held;

void set_eeg_buffer_len(std::uint64_t len) noexcept { eeg().len.store(len); }
void set_imu_buffer_len(std::uint64_t len) noexcept { imu().len.store(len); }

void clear_eeg_buffer() {
  auto& s = eeg();
  detail::ReleasedSlots<EegPacket> released;
  BlockingLock lb(s.buffer_mutex);
  s.buffer.clear();
  released.hold(s.buffer.fit(most_held(s)));
}

void clear_imu_buffer() {
  auto& s = imu();
  detail::ReleasedSlots<ImuRow> released;
  BlockingLock lb(s.buffer_mutex);
  s.buffer.clear();
  released.hold(s.buffer.fit(most_held(s)));
}

EegConfigValues eeg_config() {
  auto& s = eeg();
  BlockingLock lc(s.config_mutex);
  return s.config;
}

EegTake take_eeg(std::uint64_t take, bool clean) {
  EegTake out;
  auto& s = eeg();
  detail::ReleasedSlots<EegPacket> released;
  // Both locks, in the handler's order: the gain and the blocks belong to
  // one configuration.
  BlockingLock both(s.config_mutex, s.buffer_mutex);
  out.gain = s.config.gain;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(take, s.buffer.size()));
  const std::size_t first = s.buffer.size() - n;
  out.timestamps.reserve(n);
  out.ends.reserve(n);
  std::size_t total = 0;
  for (std::size_t i = first; i < s.buffer.size(); ++i) total += s.buffer[i].data.size();
  out.bytes.reserve(total);
  for (std::size_t i = first; i < s.buffer.size(); ++i) {
    const EegPacket& p = s.buffer[i];
    out.timestamps.push_back(p.timestamp);
    out.bytes.append(p.data);
    out.ends.push_back(out.bytes.size());
  }
  if (clean) s.buffer.clear();
  else s.buffer.drop_back(n);
  if (s.buffer.empty()) released.hold(s.buffer.fit(most_held(s)));
  return out;
}

std::vector<ImuRow> take_imu(std::uint64_t take, bool clean) {
  auto& s = imu();
  detail::ReleasedSlots<ImuRow> released;
  BlockingLock lb(s.buffer_mutex);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(take, s.buffer.size()));
  const std::size_t first = s.buffer.size() - n;
  std::vector<ImuRow> out;
  out.reserve(n);
  for (std::size_t i = first; i < s.buffer.size(); ++i) out.push_back(s.buffer[i]);
  if (clean) s.buffer.clear();
  else s.buffer.drop_back(n);
  if (s.buffer.empty()) released.hold(s.buffer.fit(most_held(s)));
  return out;
}

}  // namespace rdz::wendle
