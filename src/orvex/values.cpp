/*
 * Implements the helpers declared for the value records: the motor status predicates, motor-state
 * decoding, text descriptions and device-info JSON. Descriptions are built with fmt. List fields
 * go through append_list, which prints enum items by name and other items as integers. The
 * multi-line forms put each field group on a continuation line with kIndent and close on their own
 * line with kClose. serialize_device_info writes compact JSON by hand and escapes each string
 * through append_json_string.
 */
#include "orvex/values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json_text.hpp"

namespace rdz::orvex {

namespace {

using base::append_json_string;

// Continuation lines of the multi-line forms: ten blanks, a tab, a blank.
constexpr const char* kIndent = "\n          \t ";
// Puts the closing brace of a multi-line form on its own line, six blanks in.
constexpr const char* kClose = "\n      }";

template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    // Enum items print through name_of; every other item is cast to long long and printed in
    // decimal, which keeps the eight-bit fields numeric.
    if constexpr (std::is_enum_v<T>) out += name_of(items[i]);
    else out += fmt::to_string(static_cast<long long>(items[i]));
  }
  out += ']';
}

template <class T>
std::string list(const std::vector<T>& items) {
  std::string out;
  append_list(out, items);
  return out;
}

}  // namespace

bool MotorStatusData::is_idle() const {
  // is_idle needs exactly six currents and exactly six states. Any other count reads as not idle,
  // even when every value present is zero or Idle.
  if (currents.size() != 6 || states.size() != 6) return false;
  return std::all_of(currents.begin(), currents.end(), [](std::int8_t c) { return c == 0; }) &&
         std::all_of(states.begin(), states.end(), [](MotorState s) { return s == MotorState::Idle; });
}

bool MotorStatusData::is_opened() const {
  // Only the first six positions are checked, and an empty list reads as opened. For example,
  // positions {0,0,0,0,0,0,7} are still opened because the seventh is ignored.
  const std::size_t n = std::min<std::size_t>(positions.size(), 6);
  for (std::size_t i = 0; i < n; ++i)
    if (positions[i] != 0) return false;
  return true;
}

bool MotorStatusData::is_closed() const {
  // These are per-motor minimum positions. A motor counts as closed at or above its threshold, so
  // a first position of 54 is below 55 and the hand is not closed.
  static constexpr std::array<std::uint8_t, 6> kClosed{55, 55, 99, 99, 99, 95};
  // At most six positions are compared. A shorter list checks only the positions it has, and an
  // empty list reads as closed.
  const std::size_t n = std::min(positions.size(), kClosed.size());
  for (std::size_t i = 0; i < n; ++i)
    if (positions[i] < kClosed[i]) return false;
  return true;
}

std::vector<MotorState> motor_states_from_bytes(const std::vector<std::uint8_t>& codes) {
  std::vector<MotorState> out;
  out.reserve(codes.size());
  // Each code becomes one state, in the same order, through motor_state_from_code.
  for (const auto c : codes) out.push_back(motor_state_from_code(c));
  return out;
}

std::string description(const TurboConfig& v) {
  return fmt::format("TurboConfig {{ interval: {}, duration: {} }}", v.interval, v.duration);
}

std::string description(const ActionSequenceItem& v) {
  // Each field starts on its own continuation line. The doubled braces print a literal brace, and
  // kClose ends the form on a separate line.
  return fmt::format("ActionSequenceItem {{{}index: {},{}duration: {},{}positions: {},{}speeds: {},{}strengths: {}{}",
                     kIndent, v.index, kIndent, v.duration, kIndent, list(v.positions), kIndent,
                     list(v.speeds), kIndent, list(v.strengths), kClose);
}

std::string description(const ActionSequence& v) {
  // The items are joined by comma and space inside brackets, and each item keeps its own
  // multi-line form.
  std::string data = "[";
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    if (i != 0) data += ", ";
    data += description(v.data[i]);
  }
  data += ']';
  return fmt::format("ActionSequence {{{}action_id: {},{}data: {}{}", kIndent, name_of(v.action_id), kIndent,
                     data, kClose);
}

std::string description(const ButtonPressEvent& v) {
  return fmt::format("ButtonPressEvent {{ timestamp: {}, button_id: {}, press_state: {} }}", v.timestamp,
                     v.button_id, name_of(v.press_state));
}

std::string description(const LedInfo& v) {
  return fmt::format("LedInfo {{ color: {}, mode: {} }}", name_of(v.color), name_of(v.mode));
}

std::string description(const TouchSensorStatus& v) {
  return fmt::format(
      "TouchSensorStatus {{{}normal_force1: {}, normal_force2: {}, normal_force3: {},"
      "{}tangential_force1: {}, tangential_force2: {}, tangential_force3: {},"
      "{}tangential_direction1: {}, tangential_direction2: {}, tangential_direction3: {},"
      "{}self_proximity1: {}, self_proximity2: {}, mutual_proximity: {},"
      "{}status: {}{}",
      kIndent, v.normal_force1, v.normal_force2, v.normal_force3, kIndent, v.tangential_force1,
      v.tangential_force2, v.tangential_force3, kIndent, v.tangential_direction1, v.tangential_direction2,
      v.tangential_direction3, kIndent, v.self_proximity1, v.self_proximity2, v.mutual_proximity, kIndent,
      v.status, kClose);
}

std::string description(const TouchRawData& v) {
  // Like the motor status form, a comma follows the last list before kClose.
  return fmt::format("TouchRawData {{{}thumb: {},{}index: {},{}middle: {},{}ring: {},{}pinky: {},{}", kIndent,
                     list(v.thumb), kIndent, list(v.index), kIndent, list(v.middle), kIndent, list(v.ring),
                     kIndent, list(v.pinky), kClose);
}

std::string description(const MotorStatusData& v) {
  return fmt::format("MotorStatusData {{{}positions: {},{}speeds: {},{}currents: {},{}states: {},{}", kIndent,
                     list(v.positions), kIndent, list(v.speeds), kIndent, list(v.currents), kIndent,
                     list(v.states), kClose);
}

std::string description(const DeviceInfo& v) {
  return fmt::format("DeviceInfo {{ sku_type: {}, serial_number: {}, firmware_version: {} }}",
                     name_of(v.sku_type), v.serial_number, v.firmware_version);
}

std::string description(const SerialPortCfg& v) {
  return fmt::format("SerialPortCfg {{ slave_id: {}, baudrate: {} }}", v.slave_id, name_of(v.baudrate));
}

std::string serialize_device_info(const DeviceInfo& v) {
  std::string out = "{\"sku_type\":";
  // The SKU type is written as its name_of text inside a JSON string, not as a number.
  append_json_string(out, std::string(name_of(v.sku_type)));
  out += ",\"serial_number\":";
  append_json_string(out, v.serial_number);
  out += ",\"firmware_version\":";
  append_json_string(out, v.firmware_version);
  out += '}';
  return out;
}

}  // namespace rdz::orvex
