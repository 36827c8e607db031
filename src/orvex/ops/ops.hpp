#pragma once
// The hand operations, one coroutine each. Every one runs inside run_op()
// (frame.hpp), which holds the link lock, applies the gate its method names
// and turns failures into the method's text; the bodies only talk to the hand.
#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/modbus_ctx.hpp"
#include "orvex/enums.hpp"
#include "orvex/ops/registers.hpp"
#include "orvex/values.hpp"

namespace rdz::orvex::ops {

using Link = modbus::ModbusCtx;
using Words = std::vector<std::uint16_t>;
using SignedWords = std::vector<std::int16_t>;

// Device identity and link configuration (identity.cpp).
asio::awaitable<DeviceInfo> get_device_info(Link& link, std::uint8_t slave);
asio::awaitable<std::string> get_device_sn(Link& link, std::uint8_t slave);
asio::awaitable<std::string> get_device_fw_version(Link& link, std::uint8_t slave);
asio::awaitable<SkuType> get_sku_type(Link& link, std::uint8_t slave);
asio::awaitable<SerialPortCfg> get_serialport_cfg(Link& link, std::uint8_t slave);
asio::awaitable<Baudrate> get_serialport_baudrate(Link& link, std::uint8_t slave);
asio::awaitable<std::uint16_t> get_voltage(Link& link, std::uint8_t slave);

// Link settings and reboot (link_settings.cpp). Reboot is a one-shot write of
// 1 to kSetReboot: sent once, a reply (or none) is done; an exception reply fails.
asio::awaitable<void> set_serialport_baudrate(Link& link, std::uint8_t slave, Baudrate baudrate);
asio::awaitable<void> set_slave_id(Link& link, std::uint8_t slave, std::uint8_t new_id);
asio::awaitable<void> reboot(Link& link, std::uint8_t slave);

// Force level and position calibration (force_calibration.cpp).
asio::awaitable<ForceLevel> get_force_level(Link& link, std::uint8_t slave);
asio::awaitable<void> set_force_level(Link& link, std::uint8_t slave, ForceLevel level);
asio::awaitable<bool> get_auto_calibration_enabled(Link& link, std::uint8_t slave);
asio::awaitable<void> set_position_auto_calibration(Link& link, std::uint8_t slave, bool enabled);
asio::awaitable<void> calibrate_position(Link& link, std::uint8_t slave);

// Turbo mode (turbo.cpp).
asio::awaitable<bool> get_turbo_mode_enabled(Link& link, std::uint8_t slave);
asio::awaitable<void> set_turbo_mode_enabled(Link& link, std::uint8_t slave, bool enabled);
asio::awaitable<TurboConfig> get_turbo_config(Link& link, std::uint8_t slave);
asio::awaitable<void> set_turbo_config(Link& link, std::uint8_t slave, TurboConfig config);

// LED (led.cpp).
asio::awaitable<LedInfo> get_led_info(Link& link, std::uint8_t slave);
asio::awaitable<void> set_led_info(Link& link, std::uint8_t slave, LedInfo info);

// Finger state reads (finger_state.cpp).
asio::awaitable<Words> get_finger_positions(Link& link, std::uint8_t slave);
asio::awaitable<SignedWords> get_finger_speeds(Link& link, std::uint8_t slave);
asio::awaitable<SignedWords> get_finger_currents(Link& link, std::uint8_t slave);
asio::awaitable<Words> get_motor_state(Link& link, std::uint8_t slave);
asio::awaitable<MotorStatusData> get_motor_status(Link& link, std::uint8_t slave);
asio::awaitable<ButtonPressEvent> get_button_event(Link& link, std::uint8_t slave);

// Finger motion commands (finger_motion.cpp). The timed single-finger move is
// V2 only (panics "assertion failed: Self::is_modbus_v2()" before any I/O).
asio::awaitable<void> set_finger_position(Link& link, std::uint8_t slave, FingerId finger,
                                          std::uint16_t position);
asio::awaitable<void> set_finger_position_with_millis(Link& link, std::uint8_t slave,
                                                      FingerId finger, std::uint16_t position,
                                                      std::uint16_t milliseconds);
asio::awaitable<void> set_finger_position_with_speed(Link& link, std::uint8_t slave,
                                                     FingerId finger, std::uint16_t position,
                                                     std::uint16_t speed);
asio::awaitable<void> set_finger_positions(Link& link, std::uint8_t slave, Words positions);
asio::awaitable<void> set_finger_positions_and_durations(Link& link, std::uint8_t slave,
                                                         Words positions, Words durations);
asio::awaitable<void> set_finger_positions_and_speeds(Link& link, std::uint8_t slave,
                                                      Words positions, Words speeds);
asio::awaitable<void> set_finger_speed(Link& link, std::uint8_t slave, FingerId finger,
                                       std::int16_t speed);
asio::awaitable<void> set_finger_speeds(Link& link, std::uint8_t slave, SignedWords speeds);

// Finger current and PWM commands, V2 only (current_pwm.cpp).
asio::awaitable<void> set_finger_current(Link& link, std::uint8_t slave, FingerId finger,
                                         std::int16_t current);
asio::awaitable<void> set_finger_pwm(Link& link, std::uint8_t slave, FingerId finger,
                                     std::int16_t pwm);
asio::awaitable<void> set_finger_currents(Link& link, std::uint8_t slave, SignedWords currents);
asio::awaitable<void> set_finger_pwms(Link& link, std::uint8_t slave, SignedWords pwms);

// Finger limits and resets to defaults, V2 only (limits.cpp).
asio::awaitable<std::uint16_t> get_finger_min_position(Link& link, std::uint8_t slave,
                                                       FingerId finger);
asio::awaitable<std::uint16_t> get_finger_max_position(Link& link, std::uint8_t slave,
                                                       FingerId finger);
asio::awaitable<std::uint16_t> get_finger_max_speed(Link& link, std::uint8_t slave,
                                                    FingerId finger);
asio::awaitable<std::uint16_t> get_finger_max_current(Link& link, std::uint8_t slave,
                                                      FingerId finger);
asio::awaitable<void> set_finger_min_position(Link& link, std::uint8_t slave, FingerId finger,
                                              std::uint16_t position);
asio::awaitable<void> set_finger_max_position(Link& link, std::uint8_t slave, FingerId finger,
                                              std::uint16_t position);
asio::awaitable<void> set_finger_max_speed(Link& link, std::uint8_t slave, FingerId finger,
                                           std::uint16_t speed);
asio::awaitable<void> set_finger_max_current(Link& link, std::uint8_t slave, FingerId finger,
                                             std::uint16_t current);
// The value both reset registers take; the hand ignores any other.
inline constexpr std::uint16_t kResetGuard = 0x5AA5;
asio::awaitable<void> reset_default_gesture(Link& link, std::uint8_t slave);
asio::awaitable<void> reset_default_settings(Link& link, std::uint8_t slave);

// Protection currents, thumb lock current and unit mode, V2 only (protection.cpp).
asio::awaitable<void> set_finger_protect_current(Link& link, std::uint8_t slave, FingerId finger,
                                                 std::uint16_t current);
asio::awaitable<std::uint16_t> get_finger_protect_current(Link& link, std::uint8_t slave,
                                                          FingerId finger);
asio::awaitable<void> set_thumb_aux_lock_current(Link& link, std::uint8_t slave,
                                                 std::uint16_t lock_current);
asio::awaitable<std::uint16_t> get_thumb_aux_lock_current(Link& link, std::uint8_t slave);
asio::awaitable<void> set_finger_unit_mode(Link& link, std::uint8_t slave, FingerUnitMode mode);
asio::awaitable<FingerUnitMode> get_finger_unit_mode(Link& link, std::uint8_t slave);

// Action sequences (action_sequence.cpp). Rows hold exactly kActionRow words.
// The command in the high byte, the sequence id in the low byte.
constexpr std::uint16_t action_cmd_word(ActionSequenceId id, ActionCmd cmd) {
  return static_cast<std::uint16_t>((to_u8(cmd) << 8) | to_u8(id));
}
// One command word on kActionCmd; several operations open and close with it.
asio::awaitable<void> set_action_cmd(Link& link, std::uint8_t slave, ActionSequenceId id,
                                     ActionCmd cmd);
asio::awaitable<void> run_action_sequence(Link& link, std::uint8_t slave, ActionSequenceId id);
asio::awaitable<void> transfer_action_sequence(Link& link, std::uint8_t slave, ActionSequenceId id,
                                               std::vector<Words> rows);
asio::awaitable<ActionSequence> get_action_sequence(Link& link, std::uint8_t slave,
                                                    ActionSequenceId id);
// One read-back row; fewer than kActionRow words is an error.
ActionSequenceItem decode_action_row(const Words& row);

// Touch sensors, V1Touch only; other firmware gets a fallback (touch.cpp).
asio::awaitable<std::uint16_t> get_touch_sensor_enabled(Link& link, std::uint8_t slave);
asio::awaitable<std::vector<std::string>> get_touch_sensor_fw_versions(Link& link,
                                                                       std::uint8_t slave);
asio::awaitable<std::vector<TouchSensorStatus>> get_touch_sensor_status(Link& link,
                                                                        std::uint8_t slave);
asio::awaitable<TouchRawData> get_touch_sensor_raw_data(Link& link, std::uint8_t slave);
asio::awaitable<void> touch_sensor_setup(Link& link, std::uint8_t slave, std::uint8_t bits);
asio::awaitable<void> touch_sensor_reset(Link& link, std::uint8_t slave, std::uint8_t bits);
asio::awaitable<void> touch_sensor_calibrate(Link& link, std::uint8_t slave, std::uint8_t bits);
// Decoding of the status block (69 words or more) and the raw block (94 or more).
std::vector<TouchSensorStatus> decode_touch_status(const Words& values);
TouchRawData decode_touch_raw(const Words& values);
// The firmware-version block as texts of ten registers each.
std::vector<std::string> split_touch_fw_texts(const Words& words);

// Factory data (factory.cpp). Texts are at most kFactoryTextBytes UTF-8 bytes.
inline constexpr std::size_t kFactoryTextBytes = 20;
asio::awaitable<void> factory_set_key(Link& link, std::uint8_t slave, std::string key);
asio::awaitable<void> factory_set_device_sn(Link& link, std::uint8_t slave, std::string sn);
asio::awaitable<void> factory_set_sku_type(Link& link, std::uint8_t slave, SkuType sku);
asio::awaitable<void> factory_set_stall_durations(Link& link, std::uint8_t slave, Words durations);
asio::awaitable<void> factory_set_stall_currents(Link& link, std::uint8_t slave, ForceLevel level,
                                                 Words currents);
asio::awaitable<void> factory_set_finger_pwms(Link& link, std::uint8_t slave, ForceLevel level,
                                              Words pwms);
asio::awaitable<Words> factory_get_stall_durations(Link& link, std::uint8_t slave);
asio::awaitable<Words> factory_get_stall_currents(Link& link, std::uint8_t slave, ForceLevel level);
asio::awaitable<Words> factory_get_finger_pwms(Link& link, std::uint8_t slave, ForceLevel level);

// Shared helpers of the bodies.
// The register value of a finger index (FingerId value minus one).
inline std::uint16_t finger_index(FingerId finger) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(finger) - 1);
}
// The finger of a finger index (the inverse of finger_index).
inline FingerId finger_at(std::size_t index) { return static_cast<FingerId>(index + 1); }
// A signed value's 16-bit two's-complement pattern.
inline std::uint16_t word_of(std::int16_t v) { return static_cast<std::uint16_t>(v); }
// "[1, 2, 3]"
std::string list_text(const Words& values);
std::string list_text(const SignedWords& values);
// A text field of `count` input registers (register_text.hpp).
asio::awaitable<std::string> read_text(Link& link, std::uint8_t slave, std::uint16_t address,
                                       std::uint16_t count);
// Refuses more values than a finger block holds, naming the count.
void check_block_length(const char* what, std::size_t count);
// A finger's value in the narrower field it goes into (std::uint8_t,
// std::int8_t or bool): one that does not fit fails, naming the field, the
// finger and the value, rather than being cut or spilling into the next
// finger's place ("position 300 of Middle does not fit in one byte (0 to 255)").
template <class T>
T finger_field(const char* field, FingerId finger, long value);

}  // namespace rdz::orvex::ops
