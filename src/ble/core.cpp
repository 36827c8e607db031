/*
 * Names connection states and keeps one handler slot per event kind, each with its own lane.
 * Setters swap a slot's handler and run functions queue a delivery keyed by the peripheral id, so
 * one peripheral's events of a kind stay in order. Connection-state and device-info runs, and the
 * barrier, return a record that callers can wait on until the delivery has run or been dropped.
 */
#include "ble/core.hpp"

#include "ble/log_targets.hpp"
#include "base/log.hpp"

namespace rdz::ble {

// The switch covers all four enumerators; a value outside them, such as
// static_cast<ConnectionState>(7), falls through to "Unknown".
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
// Leaked on purpose: handlers live until the process ends. Made as the
// library loads, before any thread could be the first to ask for one (a
// forked child would wait for ever on a static's guard left held).
// Lane names are thread names (at most 15 characters).
#define RDZ_LEAKED_SLOT(name, lane, ...)                              \
  HandlerSlot<__VA_ARGS__>& name##_slot = *new HandlerSlot<__VA_ARGS__>(lane); \
  HandlerSlot<__VA_ARGS__>& name() { return name##_slot; }
// Each expansion defines a reference bound during the library's dynamic initialization and an
// accessor returning it; for example, connection_state() gives a slot whose handler takes
// (std::string, ConnectionState).
RDZ_LEAKED_SLOT(adapter_state, "ble-adapter", std::uint8_t)
RDZ_LEAKED_SLOT(device_discovered, "ble-discovered", ScanResult)
RDZ_LEAKED_SLOT(scan_result, "ble-scan", ScanResult)
RDZ_LEAKED_SLOT(connection_state, "ble-state", std::string, ConnectionState)
RDZ_LEAKED_SLOT(received_data, "ble-data", std::string, std::vector<std::uint8_t>)
RDZ_LEAKED_SLOT(battery_level, "ble-battery", std::string, std::uint8_t)
RDZ_LEAKED_SLOT(device_info, "ble-info", std::string, BLEDeviceInfo)
#undef RDZ_LEAKED_SLOT
}  // namespace

// A delivery already queued calls whichever handler is set when it runs, not the one set when it
// was queued.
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

void run_device_discovered_callback(ScanResult r) {
  // The id is copied first because key is a string_view, and the lambda built from the moved r is
  // made before post reads key; passing r.id directly would leave key pointing at a moved-from
  // string.
  const std::string key = r.id;
  device_discovered().run(key, std::move(r));
}
void run_scan_result_callback(ScanResult r) {
  const std::string key = r.id;
  scan_result().run(key, std::move(r));
}

Delivery run_connection_state_callback(const Address& addr, ConnectionState s) {
  RDZ_DEBUG(kCoreTarget, "run_connection_state_callback: {}, {}", format_peripheral_id(addr), state_name(s));
  // The id serves as both the lane key and the handler's first argument.
  const std::string id = format_peripheral_id(addr);
  return connection_state().run_tracked(id, id, s);
}
void run_received_data_callback(const Address& addr, std::vector<std::uint8_t> data) {
  const std::string id = format_peripheral_id(addr);
  received_data().run(id, id, std::move(data));
}
void run_battery_level_callback(const Address& addr, std::uint8_t level) {
  const std::string id = format_peripheral_id(addr);
  battery_level().run(id, id, level);
}
// An empty task is queued on this peripheral's connection-state lane, so its record is done only
// after every earlier state delivery for that peripheral.
Delivery connection_state_barrier(const Address& addr) {
  return connection_state().barrier(format_peripheral_id(addr));
}
Delivery run_device_info_callback(const Address& addr, BLEDeviceInfo info) {
  const std::string id = format_peripheral_id(addr);
  return device_info().run_tracked(id, id, std::move(info));
}

}  // namespace core
}  // namespace rdz::ble
