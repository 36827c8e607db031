/*
 * Sends the hand register writes shared by operations, each through one slave-aware ModbusCtx
 * write on a link the caller already holds.
 */
#include "orvex/api/requests.hpp"

#include <vector>

#include "orvex/config.hpp"
#include "base/log.hpp"

namespace rdz::orvex::api {

asio::awaitable<void> set_action_cmd(modbus::ModbusCtx& ctx, std::uint8_t slave, ActionSequenceId id,
                                     ActionCmd cmd) {
  RDZ_DEBUG(kApiTarget, "Slave[{}], set_action_cmd: {}, {}", slave, name_of(cmd), name_of(id));
  // The command goes in the high byte: a command byte of 2 and a sequence id of 5 give 0x0205.
  co_await ctx.write_single_register_to(slave, kActionCmdRegister, action_cmd_word(id, cmd));
}

asio::awaitable<void> set_finger_position_with_millis(modbus::ModbusCtx& ctx, std::uint8_t slave,
                                                      FingerId finger, std::uint16_t position,
                                                      std::uint16_t millis) {
  // The firmware check comes before logging and I/O, so a hand that is not V2 gets a Panic and
  // nothing is sent.
  Config::assert_is_modbus_v2();
  RDZ_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms", name_of(finger),
            position, millis);
  // Fingers are numbered from 1 and the register takes a zero-based index: finger 1 is sent as 0.
  const auto index = static_cast<std::uint16_t>(to_u8(finger) - 1);
  // Built outside the co_await: g++ 12 miscompiles an init-list there.
  std::vector<std::uint16_t> values(3);
  values[0] = index;
  values[1] = position;
  values[2] = millis;
  // Three consecutive registers from 1052 receive index, position and millis, in that order.
  co_await ctx.write_multiple_registers_to(slave, kPositionAndTimeSingleRegister, std::move(values));
}

asio::awaitable<void> reboot(modbus::ModbusCtx& ctx, std::uint8_t slave) {
  Config::assert_is_modbus();
  RDZ_WARN(kApiTarget, "send reboot command");
  co_await ctx.write_single_register_to(slave, kSetRebootRegister, 1);
}

}  // namespace rdz::orvex::api
