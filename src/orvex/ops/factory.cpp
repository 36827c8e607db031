// Factory data: key, serial number and SKU on every Modbus map; stall
// durations, stall currents and PWM values per force level on V1 only.
// No log lines of their own: the failure line is the only record.
#include <span>

#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "orvex/register_text.hpp"

namespace rdz::orvex::ops {

namespace {

// Six-register block of a force level: Small at `base`, then Normal, Full.
std::uint16_t level_block(std::uint16_t base, ForceLevel level) {
  return static_cast<std::uint16_t>(base + kFingers * (to_u8(level) - 1));
}

asio::awaitable<void> write_text(Link& link, std::uint8_t slave, std::uint16_t address,
                                 const char* what, const std::string& text) {
  // The method refuses longer texts; a field holds ten registers.
  if (text.size() > kFactoryTextBytes)
    throw Error(fmt::format("invalid {} length, {}: the field holds {} bytes", what, text.size(),
                            kFactoryTextBytes));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  co_await link.write_multiple_registers_to(
      slave, address, registers_from_bytes(std::span<const std::uint8_t>(bytes, text.size())));
}

asio::awaitable<void> write_block(Link& link, std::uint8_t slave, std::uint16_t address,
                                  const char* what, Words values) {
  check_block_length(what, values.size());
  if (values.empty()) co_return;  // nothing to write
  co_await link.write_multiple_registers_to(slave, address, std::move(values));
}

}  // namespace

asio::awaitable<void> factory_set_key(Link& link, std::uint8_t slave, std::string key) {
  co_await write_text(link, slave, kSetFactoryKey, "key", key);
}

asio::awaitable<void> factory_set_device_sn(Link& link, std::uint8_t slave, std::string sn) {
  co_await write_text(link, slave, kSetSn, "sn", sn);
}

asio::awaitable<void> factory_set_sku_type(Link& link, std::uint8_t slave, SkuType sku) {
  co_await link.write_single_register_to(slave, kSkuType, to_u8(sku));
}

asio::awaitable<void> factory_set_stall_durations(Link& link, std::uint8_t slave,
                                                  Words durations) {
  co_await write_block(link, slave, v1::kStallDuration, "durations", std::move(durations));
}

asio::awaitable<void> factory_set_stall_currents(Link& link, std::uint8_t slave, ForceLevel level,
                                                 Words currents) {
  co_await write_block(link, slave, level_block(v1::kStallCurrentSmall, level), "currents",
                       std::move(currents));
}

asio::awaitable<void> factory_set_finger_pwms(Link& link, std::uint8_t slave, ForceLevel level,
                                              Words pwms) {
  co_await write_block(link, slave, level_block(v1::kPwmSmall, level), "pwms", std::move(pwms));
}

asio::awaitable<Words> factory_get_stall_durations(Link& link, std::uint8_t slave) {
  co_return co_await link.read_holding_registers_from(slave, v1::kStallDuration, kFingers);
}

asio::awaitable<Words> factory_get_stall_currents(Link& link, std::uint8_t slave,
                                                  ForceLevel level) {
  co_return co_await link.read_holding_registers_from(
      slave, level_block(v1::kStallCurrentSmall, level), kFingers);
}

asio::awaitable<Words> factory_get_finger_pwms(Link& link, std::uint8_t slave, ForceLevel level) {
  co_return co_await link.read_holding_registers_from(slave, level_block(v1::kPwmSmall, level),
                                                      kFingers);
}

}  // namespace rdz::orvex::ops
