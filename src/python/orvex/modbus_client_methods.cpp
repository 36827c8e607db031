// PyModbusClient's methods: one row each, in table order. The frame that
// runs them is method_frame.hpp; the operations are src/orvex/ops.
#include <string>

#include "orvex/dfu/upgrade.hpp"
#include "python/environment.hpp"
#include "python/orvex/dfu_callback.hpp"
#include "python/orvex/method_frame.hpp"
#include "base/log.hpp"

namespace rdz::py {

namespace {

using namespace hand;
namespace ops = rdz::orvex::ops;

// Fixed-text checks, made before anything is reserved or spawned.
[[noreturn]] void refuse(const char* text) {
  // The refusal is logged under the client target first, so it appears in the log as well as in
  // the Python exception.
  RDZ_ERROR(ops::kClientTarget, "{}", text);
  // The RuntimeError is set before the throw, so the error carried by PythonError is already in
  // place when the frame's guard unwinds. Because Frame::start runs the check before
  // ctx.reserve(), a refused call takes no place in the link queue and spawns nothing.
  PyErr_SetString(PyExc_RuntimeError, text);
  throw PythonError();
}
// Positions and durations pair up element by element. For example, three positions with two
// durations are refused before the link is touched, while two empty lists pass because 0 equals 0.
void same_length_durations(const ops::Words& positions, const ops::Words& durations) {
  if (positions.size() != durations.size())
    refuse("Positions and durations must have the same length");
}
// This is the same pairing rule as for durations. Four positions with four speeds pass, and four
// with five are refused.
void same_length_speeds(const ops::Words& positions, const ops::Words& speeds) {
  if (positions.size() != speeds.size()) refuse("Positions and speeds must have the same length");
}
// The check receives every converted argument after slave_id, in the operation's order, which is
// why the action id is in the signature. Each row must hold exactly ops::kActionRow words. An
// empty list of rows passes, since the loop then never runs.
void rows_of_twenty(rdz::orvex::ActionSequenceId, const std::vector<ops::Words>& rows) {
  // The first row with the wrong length stops the loop and refuses the call. Rows after it are not
  // looked at.
  for (const auto& row : rows)
    if (row.size() != ops::kActionRow) refuse("Each sequence must have exactly 20 elements");
}
// A longer text would run into the next field of the hand.
void key_fits(const std::string& key) {
  // size() counts bytes of the converted string, not characters. A key of exactly
  // kFactoryTextBytes bytes passes, one byte more is refused, and an empty key passes.
  if (key.size() > ops::kFactoryTextBytes) refuse("Key must be at most 20 bytes");
}
// This applies the same byte limit as key_fits, for the serial number written by
// factory_set_device_sn.
void sn_fits(const std::string& sn) {
  // The limit includes the bound: size() equal to ops::kFactoryTextBytes is accepted.
  if (sn.size() > ops::kFactoryTextBytes) refuse("SN must be at most 20 bytes");
}

// clang-format off
constexpr Row get_device_info{"get_device_info", "slave_id", &ops::get_device_info, "Error getting device info: ", Gate::Modbus};
// Each row is a constexpr object, and def<R> takes a reference to it as a template argument. So
// the row's name, parameter text, operation, failure text and gate are all fixed when the code is
// compiled. Op is deduced from the operation's address, and Check and Setting stay nullptr_t when
// not given, which makes Frame skip them.
constexpr Row get_device_sn{"get_device_sn", "slave_id", &ops::get_device_sn, "Error getting device sn: ", Gate::Modbus};
constexpr Row get_device_fw_version{"get_device_fw_version", "slave_id", &ops::get_device_fw_version, "Error getting device fw version: ", Gate::Modbus};
constexpr Row get_touch_sensor_enabled{"get_touch_sensor_enabled", "slave_id", &ops::get_touch_sensor_enabled, "Error getting touch sensor enabled: ", Gate::Modbus};
// This is the first row with Gate::Own rather than Gate::Modbus. The gate travels unchanged into
// OpSpec together with the failure text.
constexpr Row get_touch_sensor_fw_versions{"get_touch_sensor_fw_versions", "slave_id", &ops::get_touch_sensor_fw_versions, "Error getting touch sensor fw versions: ", Gate::Own};
constexpr Row get_sku_type{"get_sku_type", "slave_id", &ops::get_sku_type, "Error getting sku type: ", Gate::Modbus};
constexpr Row get_serialport_cfg{"get_serialport_cfg", "slave_id", &ops::get_serialport_cfg, "Error getting serialport cfg: ", Gate::Modbus};
constexpr Row get_serialport_baudrate{"get_serialport_baudrate", "slave_id", &ops::get_serialport_baudrate, "Error getting serialport baudrate: ", Gate::Modbus};
constexpr Row get_force_level{"get_force_level", "slave_id", &ops::get_force_level, "Error getting force level: ", Gate::Own};
// This row uses Gate::V1. The gate value is the only thing that distinguishes it from its
// Modbus-gated neighbours in how the frame builds the call.
constexpr Row get_voltage{"get_voltage", "slave_id", &ops::get_voltage, "Error getting voltage level: ", Gate::V1};
constexpr Row get_auto_calibration_enabled{"get_auto_calibration_enabled", "slave_id", &ops::get_auto_calibration_enabled, "Error getting auto calibration enabled: ", Gate::Modbus};
constexpr Row get_turbo_mode_enabled{"get_turbo_mode_enabled", "slave_id", &ops::get_turbo_mode_enabled, "Error getting turbo mode enabled: ", Gate::Modbus};
constexpr Row get_turbo_config{"get_turbo_config", "slave_id", &ops::get_turbo_config, "Error getting turbo config: ", Gate::Modbus};
constexpr Row get_led_info{"get_led_info", "slave_id", &ops::get_led_info, "Error getting led info: ", Gate::Modbus};
constexpr Row get_button_event{"get_button_event", "slave_id", &ops::get_button_event, "Error getting button event: ", Gate::Modbus};
constexpr Row get_motor_state{"get_motor_state", "slave_id", &ops::get_motor_state, "Error getting motor state: ", Gate::Modbus};
constexpr Row get_finger_positions{"get_finger_positions", "slave_id", &ops::get_finger_positions, "Error getting finger positions: ", Gate::Modbus};
constexpr Row get_finger_speeds{"get_finger_speeds", "slave_id", &ops::get_finger_speeds, "Error getting finger speeds: ", Gate::Modbus};
constexpr Row get_finger_currents{"get_finger_currents", "slave_id", &ops::get_finger_currents, "Error getting finger currents: ", Gate::Modbus};
// The failure text is passed to OpSpec exactly as written here, so changing it changes the message
// users see.
constexpr Row get_motor_status{"get_motor_status", "slave_id", &ops::get_motor_status, "Error getting finger status: ", Gate::Modbus};
constexpr Row get_touch_sensor_raw_data{"get_touch_sensor_raw_data", "slave_id", &ops::get_touch_sensor_raw_data, "Error getting touch sensor raw data: ", Gate::Own};
constexpr Row get_touch_sensor_status{"get_touch_sensor_status", "slave_id", &ops::get_touch_sensor_status, "Error getting touch sensor status: ", Gate::Own};
// This is the first row with an argument after slave_id. Frame converts action_id to the
// operation's second parameter type, so the Python value must convert to that type. A failure is
// reported under the name "action_id" taken from this text.
constexpr Row get_action_sequence{"get_action_sequence", "slave_id, action_id", &ops::get_action_sequence, "Error getting action sequence item: ", Gate::Modbus};
constexpr Row run_action_sequence{"run_action_sequence", "slave_id, action_id", &ops::run_action_sequence, "Error running action sequence: ", Gate::Modbus};
// rows_of_twenty runs with (action_id, sequences) after both are converted and before the link is
// reserved. A row of the wrong length therefore raises RuntimeError without waiting for the link.
constexpr Row transfer_action_sequence{"transfer_action_sequence", "slave_id, action_id, sequences", &ops::transfer_action_sequence, "Error transferring action sequence: ", Gate::Own, &rows_of_twenty};
constexpr Row reboot{"reboot", "slave_id", &ops::reboot, "Error rebooting: ", Gate::Modbus};
// The new baudrate is converted to whatever type ops::set_serialport_baudrate takes after the
// slave id. Frame's static_assert only checks the count of names, so the names' order must match
// the operation's parameters.
constexpr Row set_serialport_baudrate{"set_serialport_baudrate", "slave_id, baudrate", &ops::set_serialport_baudrate, "Error setting serialport baudrate: ", Gate::Modbus};
constexpr Row set_slave_id{"set_slave_id", "slave_id, new_id", &ops::set_slave_id, "Error setting serialport device id: ", Gate::Modbus};
constexpr Row set_force_level{"set_force_level", "slave_id, force_level", &ops::set_force_level, "Error setting force level: ", Gate::V1};
constexpr Row set_position_auto_calibration{"set_position_auto_calibration", "slave_id, enabled", &ops::set_position_auto_calibration, "Error setting position auto calibration: ", Gate::Modbus};
constexpr Row calibrate_position{"calibrate_position", "slave_id", &ops::calibrate_position, "Error setting manual calibration: ", Gate::Modbus};
constexpr Row set_turbo_mode_enabled{"set_turbo_mode_enabled", "slave_id, enabled", &ops::set_turbo_mode_enabled, "Error setting turbo mode enabled: ", Gate::Modbus};
constexpr Row set_turbo_config{"set_turbo_config", "slave_id, turbo_config", &ops::set_turbo_config, "Error setting turbo config: ", Gate::Modbus};
constexpr Row set_led_info{"set_led_info", "slave_id, led_info", &ops::set_led_info, "Error setting led info: ", Gate::Modbus};
// "slave_id, finger_id, position" holds three names, so Frame's static_assert requires the
// operation to take Link&, the slave byte and exactly two more parameters. Adding a name here
// without adding a parameter stops the build.
constexpr Row set_finger_position{"set_finger_position", "slave_id, finger_id, position", &ops::set_finger_position, "Error setting finger position: ", Gate::Modbus};
// This row uses Gate::V2. It takes one more argument than set_finger_position, so its operation
// must take three parameters after the slave byte.
constexpr Row set_finger_position_with_millis{"set_finger_position_with_millis", "slave_id, finger_id, position, milliseconds", &ops::set_finger_position_with_millis, "Error setting finger position_with_millis: ", Gate::V2};
constexpr Row set_finger_position_with_speed{"set_finger_position_with_speed", "slave_id, finger_id, position, speed", &ops::set_finger_position_with_speed, "Error setting finger position_with_speed: ", Gate::V2};
// This row has no length check: only the paired rows below compare two lists.
constexpr Row set_finger_positions{"set_finger_positions", "slave_id, positions", &ops::set_finger_positions, "Error setting finger positions: ", Gate::Modbus};
// same_length_durations receives the converted positions and durations in that order. These are
// the operation's two parameters after the slave id, so the check's parameter types must match
// them.
constexpr Row set_finger_positions_and_durations{"set_finger_positions_and_durations", "slave_id, positions, durations", &ops::set_finger_positions_and_durations, "Error setting finger positions and durations: ", Gate::V2, &same_length_durations};
// This row has the same shape as the durations row, with same_length_speeds as the check.
constexpr Row set_finger_positions_and_speeds{"set_finger_positions_and_speeds", "slave_id, positions, speeds", &ops::set_finger_positions_and_speeds, "Error setting finger positions and speeds: ", Gate::V2, &same_length_speeds};
constexpr Row set_finger_unit_mode{"set_finger_unit_mode", "slave_id, mode", &ops::set_finger_unit_mode, "Error setting finger unit mode: ", Gate::V2};
constexpr Row get_finger_unit_mode{"get_finger_unit_mode", "slave_id", &ops::get_finger_unit_mode, "Error getting finger unit mode: ", Gate::V2};
constexpr Row set_thumb_aux_lock_current{"set_thumb_aux_lock_current", "slave_id, lock_current", &ops::set_thumb_aux_lock_current, "Error setting thumb aux lock current: ", Gate::V2};
constexpr Row get_thumb_aux_lock_current{"get_thumb_aux_lock_current", "slave_id", &ops::get_thumb_aux_lock_current, "Error getting thumb aux lock current: ", Gate::V2};
constexpr Row set_finger_protect_current{"set_finger_protect_current", "slave_id, finger_id, current", &ops::set_finger_protect_current, "Error setting finger protected current: ", Gate::V2};
constexpr Row get_finger_protect_current{"get_finger_protect_current", "slave_id, finger_id", &ops::get_finger_protect_current, "Error getting finger protected current: ", Gate::V2};
constexpr Row get_finger_min_position{"get_finger_min_position", "slave_id, finger_id", &ops::get_finger_min_position, "Error getting finger min position: ", Gate::V2};
constexpr Row get_finger_max_position{"get_finger_max_position", "slave_id, finger_id", &ops::get_finger_max_position, "Error getting finger max position: ", Gate::V2};
constexpr Row get_finger_max_current{"get_finger_max_current", "slave_id, finger_id", &ops::get_finger_max_current, "Error getting finger max current: ", Gate::V2};
constexpr Row get_finger_max_speed{"get_finger_max_speed", "slave_id, finger_id", &ops::get_finger_max_speed, "Error getting finger max speed: ", Gate::V2};
constexpr Row set_finger_min_position{"set_finger_min_position", "slave_id, finger_id, position", &ops::set_finger_min_position, "Error setting finger min position: ", Gate::V2};
constexpr Row set_finger_max_position{"set_finger_max_position", "slave_id, finger_id, position", &ops::set_finger_max_position, "Error setting finger max position: ", Gate::V2};
constexpr Row set_finger_max_current{"set_finger_max_current", "slave_id, finger_id, current", &ops::set_finger_max_current, "Error setting finger max current: ", Gate::V2};
constexpr Row set_finger_max_speed{"set_finger_max_speed", "slave_id, finger_id, speed", &ops::set_finger_max_speed, "Error setting finger max speed: ", Gate::V2};
constexpr Row set_finger_speed{"set_finger_speed", "slave_id, finger_id, speed", &ops::set_finger_speed, "Error setting finger speed: ", Gate::Modbus};
constexpr Row set_finger_current{"set_finger_current", "slave_id, finger_id, current", &ops::set_finger_current, "Error setting finger current: ", Gate::V2};
constexpr Row set_finger_pwm{"set_finger_pwm", "slave_id, finger_id, pwm", &ops::set_finger_pwm, "Error setting finger pwm: ", Gate::V2};
constexpr Row set_finger_speeds{"set_finger_speeds", "slave_id, speeds", &ops::set_finger_speeds, "Error setting finger speeds: ", Gate::Modbus};
constexpr Row set_finger_currents{"set_finger_currents", "slave_id, currents", &ops::set_finger_currents, "Error setting finger currents: ", Gate::V2};
constexpr Row set_finger_pwms{"set_finger_pwms", "slave_id, pwms", &ops::set_finger_pwms, "Error setting finger pwms: ", Gate::V2};
// The three touch sensor rows take one "bits" argument and use Gate::Own. Only the operation and
// the failure text differ between them.
constexpr Row touch_sensor_setup{"touch_sensor_setup", "slave_id, bits", &ops::touch_sensor_setup, "Error setup touch sensor: ", Gate::Own};
constexpr Row touch_sensor_reset{"touch_sensor_reset", "slave_id, bits", &ops::touch_sensor_reset, "Error resetting touch sensor: ", Gate::Own};
constexpr Row touch_sensor_calibrate{"touch_sensor_calibrate", "slave_id, bits", &ops::touch_sensor_calibrate, "Error calibrating touch sensor: ", Gate::Own};
constexpr Row reset_default_gesture{"reset_default_gesture", "slave_id", &ops::reset_default_gesture, "Error resetting default gesture: ", Gate::V2};
constexpr Row reset_default_settings{"reset_default_settings", "slave_id", &ops::reset_default_settings, "Error resetting default settings: ", Gate::V2};
// The seventh field, "Factory Functions", is extra_doc. def passes it to method() together with
// the name and parameter text. key_fits refuses a key longer than the field before anything is
// reserved.
constexpr Row factory_set_key{"factory_set_key", "slave_id, key", &ops::factory_set_key, "Error setting key: ", Gate::Modbus, &key_fits, "Factory Functions"};
// extra_doc stays at its default empty text here, so only factory_set_key carries the extra text.
constexpr Row factory_set_device_sn{"factory_set_device_sn", "slave_id, sn", &ops::factory_set_device_sn, "Error setting sn: ", Gate::Modbus, &sn_fits};
constexpr Row factory_set_sku_type{"factory_set_sku_type", "slave_id, sku_type", &ops::factory_set_sku_type, "Error setting sku type: ", Gate::Modbus};
constexpr Row factory_set_stall_durations{"factory_set_stall_durations", "slave_id, durations", &ops::factory_set_stall_durations, "Error setting stall durations: ", Gate::V1};
// level and currents are converted in that order and passed to the operation after the slave id.
// This row has no check, so list lengths are left to the operation.
constexpr Row factory_set_stall_currents{"factory_set_stall_currents", "slave_id, level, currents", &ops::factory_set_stall_currents, "Error setting finger currents: ", Gate::V1};
constexpr Row factory_set_finger_pwms{"factory_set_finger_pwms", "slave_id, level, pwms", &ops::factory_set_finger_pwms, "Error setting finger pwms: ", Gate::V1};
constexpr Row factory_get_stall_durations{"factory_get_stall_durations", "slave_id", &ops::factory_get_stall_durations, "Error getting stall durations: ", Gate::V1};
constexpr Row factory_get_stall_currents{"factory_get_stall_currents", "slave_id, level", &ops::factory_get_stall_currents, "Error getting stall currents: ", Gate::V1};
constexpr Row factory_get_finger_pwms{"factory_get_finger_pwms", "slave_id, level", &ops::factory_get_finger_pwms, "Error getting finger pwms: ", Gate::V1};
// The check is given as nullptr so that the setting can be named. Because a setting is present,
// Frame counts one operation parameter fewer as bound: five names here means the operation takes
// six parameters after the slave byte, the last being environment::dfu_silence_limit(). That value
// is read on the calling thread with the interpreter lock held. The two callbacks convert through
// Converter<SharedCallback>.
constexpr Row start_dfu{"start_dfu", "slave_id, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb", &rdz::orvex::dfu::start_dfu, "Error starting DFU: ", Gate::Own, nullptr, "", &environment::dfu_silence_limit};
// clang-format on

}  // namespace

// Only rows listed here become methods of PyModbusClient, in this order. A row defined above but
// not listed is compiled, yet Python never sees it.
std::vector<PyMethodDef> modbus_client_methods() {
  // Each def<R>() yields a METH_FASTCALL | METH_KEYWORDS entry whose function is detail::entry<R>,
  // one instantiation per row. The vector is rebuilt on each call of this function.
  return {
      def<get_device_info>(), def<get_device_sn>(), def<get_device_fw_version>(),
      def<get_touch_sensor_enabled>(), def<get_touch_sensor_fw_versions>(), def<get_sku_type>(),
      def<get_serialport_cfg>(), def<get_serialport_baudrate>(), def<get_force_level>(),
      def<get_voltage>(), def<get_auto_calibration_enabled>(), def<get_turbo_mode_enabled>(),
      def<get_turbo_config>(), def<get_led_info>(), def<get_button_event>(),
      def<get_motor_state>(), def<get_finger_positions>(), def<get_finger_speeds>(),
      def<get_finger_currents>(), def<get_motor_status>(), def<get_touch_sensor_raw_data>(),
      def<get_touch_sensor_status>(), def<get_action_sequence>(), def<run_action_sequence>(),
      def<transfer_action_sequence>(), def<reboot>(), def<set_serialport_baudrate>(),
      def<set_slave_id>(), def<set_force_level>(), def<set_position_auto_calibration>(),
      def<calibrate_position>(), def<set_turbo_mode_enabled>(), def<set_turbo_config>(),
      def<set_led_info>(), def<set_finger_position>(), def<set_finger_position_with_millis>(),
      def<set_finger_position_with_speed>(), def<set_finger_positions>(),
      def<set_finger_positions_and_durations>(), def<set_finger_positions_and_speeds>(),
      def<set_finger_unit_mode>(), def<get_finger_unit_mode>(), def<set_thumb_aux_lock_current>(),
      def<get_thumb_aux_lock_current>(), def<set_finger_protect_current>(),
      def<get_finger_protect_current>(), def<get_finger_min_position>(),
      def<get_finger_max_position>(), def<get_finger_max_current>(), def<get_finger_max_speed>(),
      def<set_finger_min_position>(), def<set_finger_max_position>(),
      def<set_finger_max_current>(), def<set_finger_max_speed>(), def<set_finger_speed>(),
      def<set_finger_current>(), def<set_finger_pwm>(), def<set_finger_speeds>(),
      def<set_finger_currents>(), def<set_finger_pwms>(), def<touch_sensor_setup>(),
      def<touch_sensor_reset>(), def<touch_sensor_calibrate>(), def<reset_default_gesture>(),
      def<reset_default_settings>(), def<factory_set_key>(), def<factory_set_device_sn>(),
      def<factory_set_sku_type>(), def<factory_set_stall_durations>(),
      def<factory_set_stall_currents>(), def<factory_set_finger_pwms>(),
      def<factory_get_stall_durations>(), def<factory_get_stall_currents>(),
      def<factory_get_finger_pwms>(), def<start_dfu>(),
  };
}

}  // namespace rdz::py
