// The LED: colour in the low byte, mode in the high byte of one register.
#include "orvex/config.hpp"
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

namespace {
std::uint16_t led_register() { return is_modbus_v1() ? v1::kLed : v2::kLed; }
}  // namespace

asio::awaitable<LedInfo> get_led_info(Link& link, std::uint8_t slave) {
  const std::uint16_t word = co_await link.read_holding_register(slave, led_register());
  const std::uint8_t color = static_cast<std::uint8_t>(word & 0xFF);
  const std::uint8_t mode = static_cast<std::uint8_t>(word >> 8);
  // Logged before the bytes are judged, so refused values show too.
  RDZ_INFO(kApiTarget, "get_led_info color: {}, mode: {}", color, mode);
  LedInfo info;
  info.color = from_u8<LedColor>(color);
  info.mode = from_u8<LedMode>(mode);
  co_return info;
}

asio::awaitable<void> set_led_info(Link& link, std::uint8_t slave, LedInfo info) {
  const auto word = static_cast<std::uint16_t>((to_u8(info.mode) << 8) | to_u8(info.color));
  co_await link.write_single_register_to(slave, led_register(), word);
}

}  // namespace rdz::orvex::ops
