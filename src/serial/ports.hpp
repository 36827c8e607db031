#pragma once
// Serial port enumeration from sysfs (/sys/class/tty), with an injectable root
// so tests can point it at a fake tree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rdz::serial {

enum class PortKind { Usb, Pci, Bluetooth, Unknown };

struct PortRecord {
  std::string port_name;  // "/dev/ttyUSB0"
  PortKind kind = PortKind::Unknown;
  std::uint16_t vendor_id = 0;   // USB only
  std::uint16_t product_id = 0;  // USB only
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  bool operator==(const PortRecord&) const = default;
};

const char* to_string(PortKind kind);
// Debug form for log lines: name and kind, and for USB the ids and texts.
std::string debug_string(const PortRecord& record);
std::string debug_string(const std::vector<PortRecord>& records);

// Lets tests of the Python surface point the listing at a fake tree.
inline constexpr const char* kSysfsRootVar = "RA_DUVUVI_ZAZ_SYSFS_ROOT";
// The root `setting` (the variable's value, or nullptr) names when not
// empty, else "/sys".
std::string sysfs_root(const char* setting);

// Every port with a backing device, in directory order sorted by name; throws
// rdz::Error when <sysfs_root>/class/tty cannot be read.
std::vector<PortRecord> enumerate_ports(const std::string& sysfs_root);

// The USB ports only. Never fails: an enumeration failure is logged and gives
// an empty list.
std::vector<PortRecord> list_serial_ports(const std::string& sysfs_root);

// Compact JSON array of {"port_name": ...} objects, in the given order.
std::string port_names_json(const std::vector<PortRecord>& records);

}  // namespace rdz::serial
