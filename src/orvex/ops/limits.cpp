// Per-finger limits and resets to defaults of the V2 map. A limit is written
// as a (finger index, value) pair and read back from a block of six.
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

namespace {

// Reads one register of a six-register block, at the block start plus the finger index (FingerId
// value minus one). A finger with FingerId value 1 reads the block's first register; value 3 reads
// block + 2.
asio::awaitable<std::uint16_t> read_limit(Link& link, std::uint8_t slave, const char* name,
                                          std::uint16_t block, FingerId finger) {
  // Logged before the read, so the attempt shows even when the exchange fails.
  RDZ_DEBUG(kApiTarget, "{}: {}", name, name_of(finger));
  co_return co_await link.read_holding_register(
      slave, static_cast<std::uint16_t>(block + finger_index(finger)));
}

// Writes two consecutive registers starting at `pair`: the finger index, then the value. For a
// finger with FingerId value 2 and value 500, the words {1, 500} go to pair and pair + 1. Reads
// come from a separate block address.
asio::awaitable<void> write_limit(Link& link, std::uint8_t slave, const char* name,
                                  const char* label, std::uint16_t pair, FingerId finger,
                                  std::uint16_t value) {
  RDZ_DEBUG(kApiTarget, "{}: {}, {}: {}", name, name_of(finger), label, value);
  // The index goes first, so the pair's first register names the finger and the second carries its
  // limit.
  Words values{finger_index(finger), value};
  co_await link.write_multiple_registers_to(slave, pair, std::move(values));
}

}  // namespace

// The four getters differ only in the block address and in the name shown in the debug line.
asio::awaitable<std::uint16_t> get_finger_min_position(Link& link, std::uint8_t slave,
                                                       FingerId finger) {
  co_return co_await read_limit(link, slave, "get_finger_min_position", v2::kFingerMinPositionRead,
                                finger);
}

asio::awaitable<std::uint16_t> get_finger_max_position(Link& link, std::uint8_t slave,
                                                       FingerId finger) {
  co_return co_await read_limit(link, slave, "get_finger_max_position", v2::kFingerMaxPositionRead,
                                finger);
}

asio::awaitable<std::uint16_t> get_finger_max_speed(Link& link, std::uint8_t slave,
                                                    FingerId finger) {
  co_return co_await read_limit(link, slave, "get_finger_max_speed", v2::kFingerMaxSpeedRead,
                                finger);
}

asio::awaitable<std::uint16_t> get_finger_max_current(Link& link, std::uint8_t slave,
                                                      FingerId finger) {
  co_return co_await read_limit(link, slave, "get_finger_max_current", v2::kFingerMaxCurrentRead,
                                finger);
}

// The setters target the pair registers, not the blocks the getters read from, so a value just
// written is checked only by a later read of the matching block.
asio::awaitable<void> set_finger_min_position(Link& link, std::uint8_t slave, FingerId finger,
                                              std::uint16_t position) {
  co_await write_limit(link, slave, "set_finger_min_position", "position", v2::kFingerMinPosition,
                       finger, position);
}

asio::awaitable<void> set_finger_max_position(Link& link, std::uint8_t slave, FingerId finger,
                                              std::uint16_t position) {
  co_await write_limit(link, slave, "set_finger_max_position", "position", v2::kFingerMaxPosition,
                       finger, position);
}

asio::awaitable<void> set_finger_max_speed(Link& link, std::uint8_t slave, FingerId finger,
                                           std::uint16_t speed) {
  co_await write_limit(link, slave, "set_finger_max_speed", "speed", v2::kFingerMaxSpeed, finger,
                       speed);
}

asio::awaitable<void> set_finger_max_current(Link& link, std::uint8_t slave, FingerId finger,
                                             std::uint16_t current) {
  co_await write_limit(link, slave, "set_finger_max_current", "current", v2::kFingerMaxCurrent,
                       finger, current);
}

// No log line of their own: the failure line is the only record.
asio::awaitable<void> reset_default_gesture(Link& link, std::uint8_t slave) {
  // Writes kResetGuard to the gesture reset register; nothing is read back to confirm the reset.
  co_await link.write_single_register_to(slave, v2::kResetGesture, kResetGuard);
}

// Writes the same guard value to the settings register; again nothing is read back, so only a
// failed write is reported.
asio::awaitable<void> reset_default_settings(Link& link, std::uint8_t slave) {
  co_await link.write_single_register_to(slave, v2::kResetSettings, kResetGuard);
}

}  // namespace rdz::orvex::ops
