// The data handler's side of the buffers: appends, trims and the recorded
// configuration.
#include <algorithm>
#include <cstdint>

#include "base/log.hpp"
#include "proto/json.hpp"
#include "wendle.pb.h"
#include "wendle/buffers.hpp"
#include "wendle/buffers_state.hpp"

namespace rdz::wendle {

using detail::clamp_len;
using detail::eeg;
using detail::imu;
using detail::most_held;

namespace {

// Fills the slot the ring hands out; every caller already holds the EEG buffer lock.
void push_packet(Ring<EegPacket>& ring, const wendle_proto::EegSample& sample) {
  EegPacket& slot = ring.push_slot();
  slot.timestamp = sample.timestamp();
  slot.data.assign(sample.data());
}

// Each present vector takes the next three values and raises count by 3, so vectors pack in call
// order: a record with only gyro has it in values[0..2] and count 3, and all three give 9.
void put_vector(ImuRow& row, const wendle_proto::ImuValue& v) {
  row.values[row.count++] = v.cord_x();
  row.values[row.count++] = v.cord_y();
  row.values[row.count++] = v.cord_z();
}

}  // namespace

bool record_eeg_config(const wendle_proto::EegConfig& config) {
  const EegConfigValues incoming{static_cast<std::uint32_t>(config.freq()),
                                 static_cast<std::uint32_t>(config.gain()),
                                 static_cast<std::uint32_t>(config.source())};
  auto& s = eeg();
  detail::ReleasedSlots<EegPacket> released;
  {
    std::lock_guard lc(s.config_mutex);
    // An unchanged configuration returns here, and the buffered blocks stay.
    if (incoming == s.config) return false;
    s.config = incoming;
    // The buffer lock is taken inside the configuration lock, in the order the header sets.
    std::lock_guard lb(s.buffer_mutex);
    s.buffer.clear();
    // `released` is declared before both locks, so the slots fit lets go are dropped after both
    // locks are released.
    released.hold(s.buffer.fit(most_held(s)));
  }
  // Logged unlocked: a log record takes the interpreter lock.
  if (log::passes_ceiling(log::Level::Info) && log::enabled(log::Level::Info, kDataLogTarget)) {
    std::string json;
    if (proto::append_json(config, json)) json.clear();
    RDZ_INFO(kDataLogTarget, "Updated eeg config: {}", json);
  }
  return true;
}

void append_eeg_blocks(const wendle_proto::EegData& data) {
  enum class Line { None, Info, Warn } line = Line::None;
  std::uint32_t newest = 0, ts = 0;
  detail::ReleasedSlots<EegPacket> released;
  {
    auto& s = eeg();
    std::lock_guard lb(s.buffer_mutex);
    if (data.has_sample_1()) {
      ts = data.sample_1().timestamp();
      if (!s.buffer.empty()) {
        newest = s.buffer.back().timestamp;
        // With newest 4294967295 the expected number is 0, so that step counts as continuous, and
        // 0 % 1000 is 0, so it gives the Info line.
        const std::uint32_t expected = newest + 1u;  // wraps at 2^32
        if (ts != expected) line = Line::Warn;
        else if (expected % 1000u == 0) line = Line::Info;
      }
      // An out-of-sequence block is still buffered; it only gives the warning. With an empty
      // buffer, no line is logged at all.
      push_packet(s.buffer, data.sample_1());
    }
    if (data.has_sample_2()) push_packet(s.buffer, data.sample_2());
    if (data.has_sample_3()) push_packet(s.buffer, data.sample_3());
    if (data.has_sample_4()) push_packet(s.buffer, data.sample_4());
    // With a length of 1000, a full buffer and four samples, the ring holds 1004 here and is
    // trimmed to 1000, within most_held.
    s.buffer.trim(clamp_len(s.len.load(std::memory_order_relaxed)));
    // A lowered length takes effect here.
    released.hold(s.buffer.fit(most_held(s)));
  }
  // Logged unlocked: a log record takes the interpreter lock.
  if (line == Line::Info) RDZ_INFO(kDataLogTarget, "EEG SeqNum: {}", ts);
  else if (line == Line::Warn) RDZ_WARN(kDataLogTarget, "EEG SeqNum not continuous: {} -> {}", newest, ts);
}

void append_imu(const wendle_proto::ImuData& data) {
  auto& s = imu();
  detail::ReleasedSlots<ImuRow> released;
  std::lock_guard lb(s.buffer_mutex);
  ImuRow& row = s.buffer.push_slot();
  row.timestamp = data.timestamp();
  // count starts at 0 so the first present vector is written from values[0].
  row.count = 0;
  if (data.has_accel()) put_vector(row, data.accel());
  if (data.has_gyro()) put_vector(row, data.gyro());
  if (data.has_mag()) put_vector(row, data.mag());
  s.buffer.trim(clamp_len(s.len.load(std::memory_order_relaxed)));
  released.hold(s.buffer.fit(most_held(s)));
}

}  // namespace rdz::wendle
