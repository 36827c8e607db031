#pragma once
// The process-wide hand configuration: which firmware the hands run. It picks
// the register map and guards the operations that only one family has.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "orvex/enums.hpp"

namespace rdz::orvex {


std::string_view to_string(OrvexFirmwareType type);

struct Config {
  OrvexFirmwareType fw_type = OrvexFirmwareType::V1Touch;

  // Each call reads fw_type once under the lock; nothing is held afterwards.
  static OrvexFirmwareType fw_type_now();
  static void set_fw_type(OrvexFirmwareType type);

  static bool is_modbus();
  static bool is_modbus_v1();
  static bool is_modbus_v2();
  static bool has_touch_sensor();

  // Throw rdz::Panic ("assertion failed: Self::is_modbus()" and so on).
  static void assert_is_modbus();
  static void assert_is_modbus_v1();
  static void assert_is_modbus_v2();
};

// Free forms of the predicates, as the hand operations call them.
inline bool is_modbus_v1() { return Config::is_modbus_v1(); }
inline bool is_modbus_v2() { return Config::is_modbus_v2(); }
inline bool has_touch_sensor() { return Config::has_touch_sensor(); }

}  // namespace rdz::orvex
