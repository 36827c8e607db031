/*
 * Declares plain records and the free functions that decode motor-state codes, describe each
 * record as text and serialise DeviceInfo as JSON. The records check nothing themselves. Vector
 * fields may hold any count; the only checks on those counts are in MotorStatusData's predicates.
 * Default member values give every record a defined state when it is built empty.
 */
#pragma once
// The hand's value records: readings and settings carried between Python and
// the hand operations. Fields are raw register values; nothing is scaled.
#include <cstdint>
#include <string>
#include <vector>

#include "orvex/enums.hpp"

namespace rdz::orvex {

// Interval comes first and duration second; the turbo operations map them to two consecutive
// registers in this order.
struct TurboConfig {
  std::uint16_t interval = 0;
  std::uint16_t duration = 0;
};

struct ActionSequenceItem {
  std::uint8_t index = 0;
  std::uint16_t duration = 0;
  std::vector<std::uint16_t> positions;
  std::vector<std::int16_t> speeds;
  std::vector<std::int16_t> strengths;
};

struct ActionSequence {
  ActionSequenceId action_id = ActionSequenceId::DefaultGestureOpen;
  std::vector<ActionSequenceItem> data;
};

struct ButtonPressEvent {
  std::int32_t timestamp = 0;
  std::int32_t button_id = 0;
  PressState press_state = PressState::None;
};

struct LedInfo {
  LedColor color = LedColor::Unchanged;
  LedMode mode = LedMode::None;
};

struct TouchSensorStatus {
  std::uint16_t normal_force1 = 0, normal_force2 = 0, normal_force3 = 0;
  std::uint16_t tangential_force1 = 0, tangential_force2 = 0, tangential_force3 = 0;
  std::uint16_t tangential_direction1 = 0, tangential_direction2 = 0, tangential_direction3 = 0;
  // The proximity fields are 32-bit, unlike the 16-bit force, direction and status fields.
  std::uint32_t self_proximity1 = 0, self_proximity2 = 0;
  std::uint32_t mutual_proximity = 0;
  std::uint16_t status = 0;

  // Only status 0 and status 1 have a predicate. Any other status makes both is_normal and
  // is_abnormal false.
  bool is_normal() const { return status == 0; }
  bool is_abnormal() const { return status == 1; }
};

struct TouchRawData {
  std::vector<std::uint32_t> thumb, index, middle, ring, pinky;
};

struct MotorStatusData {
  // These fields are per motor. is_idle requires six currents and six states, while is_opened and
  // is_closed read up to six positions.
  std::vector<std::uint8_t> positions;
  std::vector<std::int8_t> speeds;
  std::vector<std::int8_t> currents;
  std::vector<MotorState> states;

  bool is_idle() const;
  bool is_opened() const;
  bool is_closed() const;
};

struct DeviceInfo {
  SkuType sku_type = SkuType::MediumRight;
  std::string serial_number;
  std::string firmware_version;
};

struct SerialPortCfg {
  std::uint8_t slave_id = 0;
  Baudrate baudrate = Baudrate::Baud115200;
};

// Motor-state codes as members, codes above 3 reading as Turbo.
std::vector<MotorState> motor_states_from_bytes(const std::vector<std::uint8_t>& codes);

// Text forms, as `description` shows them.
std::string description(const TurboConfig& v);
std::string description(const ActionSequenceItem& v);
std::string description(const ActionSequence& v);
std::string description(const ButtonPressEvent& v);
std::string description(const LedInfo& v);
std::string description(const TouchSensorStatus& v);
std::string description(const TouchRawData& v);
std::string description(const MotorStatusData& v);
std::string description(const DeviceInfo& v);
std::string description(const SerialPortCfg& v);

// Compact JSON: {"sku_type":"MediumRight","serial_number":...,"firmware_version":...}
std::string serialize_device_info(const DeviceInfo& v);

}  // namespace rdz::orvex
