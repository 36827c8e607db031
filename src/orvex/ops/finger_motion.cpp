// Finger motion commands: one write each, addressed by the firmware's map.
#include "orvex/config.hpp"
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

namespace {

// Six positions, two to a register: the first of a pair in the high byte.
// A value beyond one byte would spill into its neighbour, so it is refused.
Words pack_percent(const Words& positions) {
  // Each position is range-checked as it is packed: 255 passes, while 256 throws Error naming the
  // finger.
  std::vector<std::uint8_t> bytes;
  for (std::size_t f = 0; f < kFingers; ++f)
    bytes.push_back(finger_field<std::uint8_t>("position", finger_at(f), positions[f]));
  Words packed;
  // With six fingers, [10,20,30,40,50,60] packs to [0x0A14,0x1E28,0x323C], that is
  // [2580,7720,12860].
  for (std::size_t k = 0; k < kFingers / 2; ++k)
    packed.push_back(static_cast<std::uint16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]));
  return packed;
}

// This reads a[f] and b[f] for every finger, so both lists must hold kFingers values; both callers
// throw Panic before calling otherwise.
Words interleave(const Words& a, const Words& b) {
  Words out;
  out.reserve(2 * kFingers);
  for (std::size_t f = 0; f < kFingers; ++f) {
    out.push_back(a[f]);
    out.push_back(b[f]);
  }
  return out;
}

}  // namespace

asio::awaitable<void> set_finger_position(Link& link, std::uint8_t slave, FingerId finger,
                                          std::uint16_t position) {
  RDZ_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}", name_of(finger),
            position);
  // V1 has a register per finger at v1::kPosition plus the finger index. V2 sends the timed
  // three-register frame instead, with a fixed 1000 ms.
  if (is_modbus_v1()) {
    co_await link.write_single_register_to(
        slave, static_cast<std::uint16_t>(v1::kPosition + finger_index(finger)), position);
  } else {
    co_await set_finger_position_with_millis(link, slave, finger, position, 1000);
  }
}

asio::awaitable<void> set_finger_position_with_millis(Link& link, std::uint8_t slave,
                                                      FingerId finger, std::uint16_t position,
                                                      std::uint16_t milliseconds) {
  // This checks the map before writing; set_finger_position_with_speed does not.
  Config::assert_is_modbus_v2();
  RDZ_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms",
            name_of(finger), position, milliseconds);
  // The frame is finger index, target position, then duration in milliseconds.
  Words values{finger_index(finger), position, milliseconds};
  co_await link.write_multiple_registers_to(slave, v2::kPositionAndTimeSingle, std::move(values));
}

asio::awaitable<void> set_finger_position_with_speed(Link& link, std::uint8_t slave,
                                                     FingerId finger, std::uint16_t position,
                                                     std::uint16_t speed) {
  RDZ_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, speed: {}",
            name_of(finger), position, speed);
  // This has the same frame shape as the timed write, with speed in the third register.
  Words values{finger_index(finger), position, speed};
  co_await link.write_multiple_registers_to(slave, v2::kPositionAndSpeedSingle, std::move(values));
}

asio::awaitable<void> set_finger_positions(Link& link, std::uint8_t slave, Words positions) {
  if (is_modbus_v1()) {
    RDZ_DEBUG(kApiTarget, "set_finger_positions: {}", list_text(positions));
    // V1 accepts a short list, written from Thumb onward, and throws Error if it is too long.
    check_block_length("positions", positions.size());
    if (positions.empty()) co_return;  // nothing to write
    co_await link.write_multiple_registers_to(slave, v1::kPosition, std::move(positions));
    co_return;
  }
  // V2 needs exactly one value per finger: a wrong count throws Panic, while a value over one byte
  // throws Error from pack_percent.
  if (positions.size() != kFingers) throw Panic("invalid positions length");
  Words packed = pack_percent(positions);
  // The log line shows the packed register words, not the input percentages.
  RDZ_INFO(kApiTarget, "set_finger_positions, reg_values: {}", list_text(packed));
  co_await link.write_multiple_registers_to(slave, v2::kPositionByPercent, std::move(packed));
}

asio::awaitable<void> set_finger_positions_and_durations(Link& link, std::uint8_t slave,
                                                         Words positions, Words durations) {
  RDZ_DEBUG(kApiTarget, "set_finger_positions: {}, durations: {}", list_text(positions),
            list_text(durations));
  if (positions.size() != kFingers) throw Panic("invalid positions length");
  if (durations.size() != kFingers) throw Panic("invalid durations length");
  // The block alternates position and duration per finger, Thumb first: twelve registers for six
  // fingers.
  co_await link.write_multiple_registers_to(slave, v2::kPositionAndTime,
                                            interleave(positions, durations));
}

asio::awaitable<void> set_finger_positions_and_speeds(Link& link, std::uint8_t slave,
                                                      Words positions, Words speeds) {
  RDZ_DEBUG(kApiTarget, "set_finger_positions: {}, speeds: {}", list_text(positions),
            list_text(speeds));
  if (positions.size() != kFingers) throw Panic("invalid positions length");
  if (speeds.size() != kFingers) throw Panic("invalid speeds length");
  co_await link.write_multiple_registers_to(slave, v2::kPositionAndSpeed,
                                            interleave(positions, speeds));
}

asio::awaitable<void> set_finger_speed(Link& link, std::uint8_t slave, FingerId finger,
                                       std::int16_t speed) {
  RDZ_DEBUG(kApiTarget, "set_finger_speed, finger: {}, speed: {}", name_of(finger), speed);
  // V1 writes the finger's own speed register, while V2 sends the finger index and value to
  // v2::kSpeedSingle.
  if (is_modbus_v1()) {
    co_await link.write_single_register_to(
        slave, static_cast<std::uint16_t>(v1::kSpeed + finger_index(finger)), word_of(speed));
  } else {
    Words values{finger_index(finger), word_of(speed)};
    co_await link.write_multiple_registers_to(slave, v2::kSpeedSingle, std::move(values));
  }
}

asio::awaitable<void> set_finger_speeds(Link& link, std::uint8_t slave, SignedWords speeds) {
  RDZ_DEBUG(kApiTarget, "set_finger_speeds: {}", list_text(speeds));
  // Both maps take a contiguous speed block and only its base address differs, so one length rule
  // serves both.
  const std::uint16_t address = is_modbus_v1() ? v1::kSpeed : v2::kSpeed;
  check_block_length("speeds", speeds.size());
  if (speeds.empty()) co_return;  // nothing to write
  Words words;
  for (std::int16_t s : speeds) words.push_back(word_of(s));
  co_await link.write_multiple_registers_to(slave, address, std::move(words));
}

}  // namespace rdz::orvex::ops
