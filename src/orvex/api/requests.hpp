#pragma once
// Register requests that several hand operations share. Each runs inside an
// operation that already holds the link; none locks anything itself.
#include <asio/awaitable.hpp>

#include <cstdint>

#include "modbus/modbus_ctx.hpp"
#include "orvex/enums.hpp"

namespace rdz::orvex::api {

inline constexpr const char* kApiTarget = "ra_duvuvi_zaz::orvex::api";

inline constexpr std::uint16_t kActionCmdRegister = 1098;
inline constexpr std::uint16_t kPositionAndTimeSingleRegister = 1052;  // V2 only
inline constexpr std::uint16_t kSetRebootRegister = 1009;

// The command in the high byte, the sequence id in the low byte.
constexpr std::uint16_t action_cmd_word(ActionSequenceId id, ActionCmd cmd) {
  return static_cast<std::uint16_t>((to_u8(cmd) << 8) | to_u8(id));
}

asio::awaitable<void> set_action_cmd(modbus::ModbusCtx& ctx, std::uint8_t slave, ActionSequenceId id,
                                     ActionCmd cmd);

// V2 hands only (panics "assertion failed: Self::is_modbus_v2()" before any I/O).
asio::awaitable<void> set_finger_position_with_millis(modbus::ModbusCtx& ctx, std::uint8_t slave,
                                                      FingerId finger, std::uint16_t position,
                                                      std::uint16_t millis);

// One-shot write of 1 to SetReboot: sent once, any reply (or none) is done.
asio::awaitable<void> reboot(modbus::ModbusCtx& ctx, std::uint8_t slave);

}  // namespace rdz::orvex::api
