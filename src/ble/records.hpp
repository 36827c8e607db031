#pragma once
// What the Bluetooth LE layer reports to callbacks: one advertisement seen
// during a scan, and the Device Information strings read after connecting.
#include <cstdint>
#include <string>

namespace rdz::ble {

struct ScanResult {
  std::string id;
  std::string name;
  std::int16_t rssi = 0;
  bool is_in_pairing_mode = false;
  std::uint8_t battery_level = 0;
};

struct BLEDeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string hardware;
  std::string firmware;
};

}  // namespace rdz::ble
