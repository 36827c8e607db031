#include "ble/core.hpp"

#include "ble/log_targets.hpp"
#include "base/log.hpp"

namespace rdz::ble {

const char* state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  return "Unknown";
}

namespace core {

namespace {
// Leaked on purpose: handlers live until the process ends.
template <class Slot>
Slot& leaked() {
  static Slot* s = new Slot;
  return *s;
}
auto& adapter_state() { return leaked<HandlerSlot<std::uint8_t>>(); }
auto& device_discovered() { return leaked<HandlerSlot<ScanResult>>(); }
struct ScanSlot : HandlerSlot<ScanResult> {};
auto& scan_result() { return leaked<ScanSlot>(); }
auto& connection_state() { return leaked<HandlerSlot<std::string, ConnectionState>>(); }
auto& received_data() { return leaked<HandlerSlot<std::string, std::vector<std::uint8_t>>>(); }
auto& battery_level() { return leaked<HandlerSlot<std::string, std::uint8_t>>(); }
auto& device_info() { return leaked<HandlerSlot<std::string, BLEDeviceInfo>>(); }
}  // namespace

void set_adapter_state_callback(std::function<void(std::uint8_t)> h) { adapter_state().set(std::move(h)); }
void set_device_discovered_callback(std::function<void(ScanResult)> h) { device_discovered().set(std::move(h)); }
void set_scan_result_callback(std::function<void(ScanResult)> h) { scan_result().set(std::move(h)); }
void set_connection_state_callback(std::function<void(std::string, ConnectionState)> h) {
  connection_state().set(std::move(h));
}
void set_received_data_callback(std::function<void(std::string, std::vector<std::uint8_t>)> h) {
  received_data().set(std::move(h));
}
void set_battery_level_callback(std::function<void(std::string, std::uint8_t)> h) {
  battery_level().set(std::move(h));
}
void set_device_info_callback(std::function<void(std::string, BLEDeviceInfo)> h) {
  device_info().set(std::move(h));
}

bool has_device_discovered_callback() { return device_discovered().has(); }
bool has_scan_result_callback() { return scan_result().has(); }
bool has_device_info_callback() { return device_info().has(); }

void run_device_discovered_callback(ScanResult r) { device_discovered().run(std::move(r)); }
void run_scan_result_callback(ScanResult r) { scan_result().run(std::move(r)); }

void run_connection_state_callback(const Address& addr, ConnectionState s) {
  RDZ_DEBUG(kCoreTarget, "run_connection_state_callback: {}, {}", format_peripheral_id(addr), state_name(s));
  connection_state().run(format_peripheral_id(addr), s);
}
void run_received_data_callback(const Address& addr, std::vector<std::uint8_t> data) {
  received_data().run(format_peripheral_id(addr), std::move(data));
}
void run_battery_level_callback(const Address& addr, std::uint8_t level) {
  battery_level().run(format_peripheral_id(addr), level);
}
void run_device_info_callback(const Address& addr, BLEDeviceInfo info) {
  device_info().run(format_peripheral_id(addr), std::move(info));
}

}  // namespace core
}  // namespace rdz::ble
