// Force level (V1 only) and position calibration.
#include "orvex/config.hpp"
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

namespace {
// The map is checked on every call, so the address follows whatever map is set at that moment.
std::uint16_t auto_calibration_register() {
  return is_modbus_v1() ? v1::kAutoCalibration : v2::kAutoCalibration;
}
std::uint16_t manual_calibration_register() {
  return is_modbus_v1() ? v1::kManualCalibration : v2::kManualCalibration;
}
}  // namespace

asio::awaitable<ForceLevel> get_force_level(Link& link, std::uint8_t slave) {
  // On V2 this returns Normal without any bus traffic.
  if (!is_modbus_v1()) {
    RDZ_WARN(kApiTarget, "get_force_level: deprecated for current firmware, return normal");
    co_return ForceLevel::Normal;
  }
  co_return from_register<ForceLevel>(co_await link.read_holding_register(slave, v1::kForce));
}

// The level goes out as its code, 1 to 3, to v1::kForce.
asio::awaitable<void> set_force_level(Link& link, std::uint8_t slave, ForceLevel level) {
  RDZ_INFO(kApiTarget, "set_force_level: {}", name_of(level));
  co_await link.write_single_register_to(slave, v1::kForce, to_u8(level));
}

asio::awaitable<bool> get_auto_calibration_enabled(Link& link, std::uint8_t slave) {
  co_return co_await link.read_holding_register_bool(slave, auto_calibration_register());
}

asio::awaitable<void> set_position_auto_calibration(Link& link, std::uint8_t slave,
                                                    bool enabled) {
  // A failed write throws here, so the reboot is sent only after the write has finished.
  co_await link.write_single_register_to(slave, auto_calibration_register(), enabled ? 1 : 0);
  co_await reboot(link, slave);
}

asio::awaitable<void> calibrate_position(Link& link, std::uint8_t slave) {
  // Writing 1 triggers the manual calibration; nothing here waits for it to finish or reads a
  // result.
  co_await link.write_single_register_to(slave, manual_calibration_register(), 1);
}

}  // namespace rdz::orvex::ops
