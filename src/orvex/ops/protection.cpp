// Protection currents, the thumb auxiliary lock current and the unit mode:
// single registers of the V2 map, passed through unscaled.
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

namespace {
// Adds the FingerId value itself, not the zero-based finger index. Because the base is
// kThumbFlexCurrent - 1, a finger with value 1 maps to kThumbFlexCurrent.
std::uint16_t protect_register(FingerId finger) {
  return static_cast<std::uint16_t>(v2::kProtectCurrentBase + to_u8(finger));
}
}  // namespace

asio::awaitable<void> set_finger_protect_current(Link& link, std::uint8_t slave, FingerId finger,
                                                 std::uint16_t current) {
  // The address is computed once, so the logged address is exactly the one written.
  const std::uint16_t address = protect_register(finger);
  RDZ_DEBUG(kApiTarget, "set_finger_protect_current, finger: {}, addr: {}, protected_current: {}",
            name_of(finger), address, current);
  co_await link.write_single_register_to(slave, address, current);
}

asio::awaitable<std::uint16_t> get_finger_protect_current(Link& link, std::uint8_t slave,
                                                          FingerId finger) {
  // The read uses the same mapping as the setter, so a finger reads back the register it was
  // given.
  const std::uint16_t address = protect_register(finger);
  RDZ_DEBUG(kApiTarget, "get_finger_protect_current: {}, addr: {}", name_of(finger), address);
  co_return co_await link.read_holding_register(slave, address);
}

// The lock-current lines carry the protection operations' names, as the
// hand's tools expect them.
asio::awaitable<void> set_thumb_aux_lock_current(Link& link, std::uint8_t slave,
                                                 std::uint16_t lock_current) {
  // Only the single lock-current register is logged and written; no finger is involved.
  RDZ_DEBUG(kApiTarget, "set_finger_protect_current, addr: {}, lock_current: {}",
            v2::kThumbAuxLockCurrent, lock_current);
  co_await link.write_single_register_to(slave, v2::kThumbAuxLockCurrent, lock_current);
}

asio::awaitable<std::uint16_t> get_thumb_aux_lock_current(Link& link, std::uint8_t slave) {
  RDZ_DEBUG(kApiTarget, "get_finger_protect_current, addr: {}", v2::kThumbAuxLockCurrent);
  co_return co_await link.read_holding_register(slave, v2::kThumbAuxLockCurrent);
}

asio::awaitable<void> set_finger_unit_mode(Link& link, std::uint8_t slave, FingerUnitMode mode) {
  RDZ_DEBUG(kApiTarget, "set_finger_unit_mode: {}", name_of(mode));
  // The mode's byte value fills the whole register, leaving the high byte zero.
  co_await link.write_single_register_to(slave, v2::kUnitMode, to_u8(mode));
}

asio::awaitable<FingerUnitMode> get_finger_unit_mode(Link& link, std::uint8_t slave) {
  // The mode is converted before logging, so the debug line shows the name rather than the raw
  // word.
  const auto mode =
      from_register<FingerUnitMode>(co_await link.read_holding_register(slave, v2::kUnitMode));
  RDZ_DEBUG(kApiTarget, "get_finger_unit_mode: {}", name_of(mode));
  co_return mode;
}

}  // namespace rdz::orvex::ops
