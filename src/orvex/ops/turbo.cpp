// Turbo mode and its interval/duration pair. Each map has its own registers:
// on V2, 1030-1032 are finger positions and speeds.
#include "orvex/config.hpp"
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"

namespace rdz::orvex::ops {

namespace {
// The map is checked on every call, so each request uses the register of whichever map is active
// at that moment.
std::uint16_t turbo_register() { return is_modbus_v1() ? v1::kTurbo : v2::kTurbo; }
std::uint16_t interval_register() {
  return is_modbus_v1() ? v1::kTurboInterval : v2::kTurboInterval;
}
}  // namespace

asio::awaitable<bool> get_turbo_mode_enabled(Link& link, std::uint8_t slave) {
  co_return co_await link.read_holding_register_bool(slave, turbo_register());
}

asio::awaitable<void> set_turbo_mode_enabled(Link& link, std::uint8_t slave, bool enabled) {
  co_await link.write_single_register_to(slave, turbo_register(), enabled ? 1 : 0);
}

asio::awaitable<TurboConfig> get_turbo_config(Link& link, std::uint8_t slave) {
  // Interval and duration are read as one two-register block that starts at the interval register,
  // so duration comes from the register right after it.
  const Words values = co_await link.read_holding_registers_from(slave, interval_register(), 2);
  // A short reply raises an error instead of filling in zero values.
  if (values.size() < 2)
    throw Error(fmt::format("get_turbo_config: invalid values length, {}", values.size()));
  // The first register is the interval and the second is the duration, the same order that
  // set_turbo_config writes.
  co_return TurboConfig{values[0], values[1]};
}

asio::awaitable<void> set_turbo_config(Link& link, std::uint8_t slave, TurboConfig config) {
  // The order matters: interval goes to the first register and duration to the next, which mirrors
  // get_turbo_config.
  Words values{config.interval, config.duration};
  co_await link.write_multiple_registers_to(slave, interval_register(), std::move(values));
}

}  // namespace rdz::orvex::ops
