#include "orvex/config.hpp"

#include "base/error.hpp"
#include "base/process_mutex.hpp"

namespace rdz::orvex {

namespace {
// CONFIG: never destroyed (read from pool threads at exit). Made as the
// library loads: one made on first use, by a worker, would leave its static's
// guard held in a child forked meanwhile.
struct Cell {
  base::ProcessMutex mutex{base::LockRank::HandConfig};
  Config config;
};
Cell& g_cell = *new Cell();
Cell& cell() { return g_cell; }
}  // namespace

std::string_view to_string(OrvexFirmwareType type) {
  switch (type) {
    case OrvexFirmwareType::RS485Protobuf: return "RS485Protobuf";
    case OrvexFirmwareType::V1Standard: return "V1Standard";
    case OrvexFirmwareType::V1Touch: return "V1Touch";
    case OrvexFirmwareType::V2Standard: return "V2Standard";
  }
  return "Unknown";
}

OrvexFirmwareType Config::fw_type_now() {
  std::lock_guard lock(cell().mutex);
  return cell().config.fw_type;
}

void Config::set_fw_type(OrvexFirmwareType type) {
  std::lock_guard lock(cell().mutex);
  cell().config.fw_type = type;
}

bool Config::is_modbus() { return fw_type_now() != OrvexFirmwareType::RS485Protobuf; }

bool Config::is_modbus_v1() {
  auto t = fw_type_now();
  return t == OrvexFirmwareType::V1Standard || t == OrvexFirmwareType::V1Touch;
}

bool Config::is_modbus_v2() { return fw_type_now() == OrvexFirmwareType::V2Standard; }

bool Config::has_touch_sensor() { return fw_type_now() == OrvexFirmwareType::V1Touch; }

void Config::assert_is_modbus() {
  if (!is_modbus()) throw Panic("assertion failed: Self::is_modbus()");
}

void Config::assert_is_modbus_v1() {
  if (!is_modbus_v1()) throw Panic("assertion failed: Self::is_modbus_v1()");
}

void Config::assert_is_modbus_v2() {
  if (!is_modbus_v2()) throw Panic("assertion failed: Self::is_modbus_v2()");
}

}  // namespace rdz::orvex
