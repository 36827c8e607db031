#include "ble/central.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ble/bus.hpp"
#include "ble/core.hpp"
#include "ble/gatt.hpp"
#include "ble/ids.hpp"
#include "ble/log_targets.hpp"
#include "ble/text.hpp"
#include "ble/uuid.hpp"
#include "ble/write.hpp"
#include "runtime/keyed_mutex.hpp"
#include "runtime/lane.hpp"
#include "runtime/run_whole.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/thread_exit.hpp"

namespace rdz::ble {

namespace {

using namespace std::chrono_literals;

// ---- process-wide state -------------------------------------------------

std::mutex g_adapter_mutex;
std::optional<Adapter>& stored_adapter() {
  static auto* a = new std::optional<Adapter>;
  return *a;
}

std::atomic<bool> g_scanning{false};
// A start has asked BlueZ and not had StartDiscovery's answer yet. io thread only.
bool g_start_unanswered = false;

std::atomic<std::int64_t> g_undo_pause_ms{0};  // set by the test probe only

// The BLE MTU every write is cut by: the default ATT MTU, never negotiated.
std::mutex g_mtu_mutex;
std::uint16_t g_mtu = 23;

// io thread only; leaked on purpose, since the io thread may outlive static destructors.
int g_listener = 0;                                                 // the one listener's observer id
std::vector<std::string>& g_scan_filter = *new std::vector<std::string>;  // UUIDs of the running scan
std::map<Address, int>& g_connecting = *new std::map<Address, int>;       // connects in progress per address

// One notification stream per address (its bus observer); an entry goes
// when its stream ends. io thread only.
std::map<Address, int>& streams() {
  static auto* s = new std::map<Address, int>;
  return *s;
}

// No scan runs (stopped, refused, or ended by BlueZ): the next start goes through.
void forget_scan() {
  g_scan_filter.clear();
  g_scanning.store(false);
}

std::optional<Adapter> central_adapter_copy() {
  std::lock_guard lk(g_adapter_mutex);
  return stored_adapter();
}

// ---- property helpers ---------------------------------------------------

template <class T>
std::optional<T> prop_of(const Props* p, const char* name) {
  if (p == nullptr) return std::nullopt;
  auto it = p->find(name);
  if (it == p->end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

bool flag_of(const Props* p, const char* name) { return prop_of<bool>(p, name).value_or(false); }

std::vector<std::string> uuids_of(const Props* p) {
  auto v = prop_of<std::vector<std::string>>(p, "UUIDs").value_or(std::vector<std::string>{});
  for (auto& u : v)
    for (auto& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

using ManufacturerData = std::map<std::uint16_t, std::vector<std::uint8_t>>;

ManufacturerData manufacturer_data_of(const sdbus::Variant& v) {
  ManufacturerData out;
  if (!v.containsValueOfType<std::map<std::uint16_t, sdbus::Variant>>()) return out;
  for (auto& [company, bytes] : v.get<std::map<std::uint16_t, sdbus::Variant>>())
    if (bytes.containsValueOfType<std::vector<std::uint8_t>>())
      out[company] = bytes.get<std::vector<std::uint8_t>>();
  return out;
}

std::string map_debug(const ManufacturerData& m) {
  std::string s = "{";
  for (auto& [k, v] : m) s += fmt::format("{}{}: {}", s.size() > 1 ? ", " : "", k, v);
  return s + "}";
}

std::optional<Address> address_of(const std::string& path, const Props* p) {
  if (auto a = prop_of<std::string>(p, "Address")) {
    try {
      return parse_bd_addr(*a);
    } catch (const Error&) {
    }
  }
  const auto slash = path.rfind("/dev_");
  if (slash == std::string::npos) return std::nullopt;
  std::string text = path.substr(slash + 5);
  std::replace(text.begin(), text.end(), '_', ':');
  try {
    return parse_bd_addr(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string device_path(const Adapter& a, const Address& addr) { return a.path + "/" + device_path_element(addr); }

bool under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
         path[parent.size()] == '/';
}


// ---- the peripheral as the cache knows it -------------------------------

// lookup_peripheral: the device object of `addr` under the adapter. A device
// the cache has not seen yet is asked of BlueZ: its answer comes after every
// signal sent before it, so the cache knows the device by then if BlueZ does.
asio::awaitable<std::string> lookup_peripheral(const Adapter& a, const Address& addr) {
  Bus& bus = Bus::instance();
  const std::string path = device_path(a, addr);
  if (bus.props(path, kDeviceIface) == nullptr) {
    try {
      auto msg = bus.method(path, "org.freedesktop.DBus.Properties", "GetAll");
      msg << std::string(kDeviceIface);
      co_await bus.send(msg);
    } catch (const Error&) {
    }
  }
  if (bus.props(path, kDeviceIface) == nullptr) {
    if (bus.loss()) throw Error(*bus.loss());  // not a fact about the peripheral
    throw Error(fmt::format("Peripheral not found: {}", format_peripheral_id(addr)));
  }
  co_return path;
}

// The characteristic set of a resolved peripheral, in set order.
std::vector<Characteristic> characteristics(const std::string& dev_path) {
  Bus& bus = Bus::instance();
  std::vector<Characteristic> out;
  for (const auto& [path, ifaces] : bus.objects()) {
    if (!under(path, dev_path)) continue;
    auto c = ifaces.find(kCharIface);
    if (c == ifaces.end()) continue;
    Characteristic ch;
    ch.path = path;
    ch.uuid = prop_of<std::string>(&c->second, "UUID").value_or("");
    for (auto& f : prop_of<std::vector<std::string>>(&c->second, "Flags").value_or(std::vector<std::string>{}))
      ch.properties |= property_bit(f);
    if (auto svc = prop_of<sdbus::ObjectPath>(&c->second, "Service"))
      ch.service_uuid = prop_of<std::string>(bus.props(*svc, kServiceIface), "UUID").value_or("");
    for (auto* u : {&ch.uuid, &ch.service_uuid})
      for (auto& x : *u) x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
    out.push_back(std::move(ch));
  }
  std::sort(out.begin(), out.end());
  return out;
}

const Characteristic* find_uuid(const std::vector<Characteristic>& set, std::string_view uuid) {
  for (auto& c : set)
    if (c.uuid == uuid) return &c;
  return nullptr;
}

const Characteristic* find_vendor(const std::vector<Characteristic>& set, std::uint8_t bits) {
  for (auto& c : set)
    if (is_vendor_service(c.service_uuid) && (c.properties & bits) != 0) return &c;
  return nullptr;
}

using Reply = std::shared_ptr<sdbus::MethodReply>;

asio::awaitable<Reply> call0(const std::string& path, const char* iface, const char* name,
                             std::chrono::milliseconds timeout = Bus::kCallTimeout) {
  auto msg = Bus::instance().method(path, iface, name);
  Reply reply = co_await Bus::instance().send(msg, timeout);
  co_return reply;
}

asio::awaitable<std::vector<std::uint8_t>> read_value(const std::string& char_path) {
  auto msg = Bus::instance().method(char_path, kCharIface, "ReadValue");
  msg << std::map<std::string, sdbus::Variant>{};
  auto reply = co_await Bus::instance().send(msg);
  std::vector<std::uint8_t> value;
  try {
    *reply >> value;
  } catch (const sdbus::Error& e) {
    throw Error(e.getMessage());
  }
  co_return value;
}

asio::awaitable<void> start_notify(const std::string& char_path) {
  co_await call0(char_path, kCharIface, "StartNotify");
}

asio::awaitable<std::string> read_characteristic_text(const std::vector<Characteristic>& set, std::uint16_t id) {
  const Characteristic* c = find_uuid(set, bluetooth_uuid(id));
  if (c == nullptr) co_return std::string();
  try {
    auto v = co_await read_value(c->path);
    co_return utf8_lossy(v);
  } catch (const Error&) {
    co_return std::string();
  }
}

// ---- the central event listener ----------------------------------------

void handle_manufacturer_data(const std::string& path, const Props* dev, const Address& addr,
                              const ManufacturerData& data) {
  const std::string id = format_peripheral_id(addr);
  RDZ_TRACE(kLibTarget, "ManufacturerDataAdvertisement: {}, {}", id, map_debug(data));
  const Advertised adv = decode_manufacturer_data(uuids_of(dev), data);
  const auto name = prop_of<std::string>(dev, "Name");
  const std::int16_t rssi = prop_of<std::int16_t>(dev, "RSSI").value_or(0);
  RDZ_INFO(kLibTarget, "Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}", id,
           name ? fmt::format("Some({})", debug_string(*name)) : std::string("None"), rssi, adv.is_in_pairing_mode,
           adv.battery_level);
  (void)path;
  core::run_scan_result_callback(ScanResult{id, name.value_or("N/A"), rssi, adv.is_in_pairing_mode, adv.battery_level});
}

bool passes_scan_filter(const Props* dev) {
  if (g_scan_filter.empty()) return true;
  for (auto& u : uuids_of(dev))
    if (std::find(g_scan_filter.begin(), g_scan_filter.end(), u) != g_scan_filter.end()) return true;
  return false;
}

void report_disconnected(const Address& addr) {
  RDZ_INFO(kLibTarget, "DeviceDisconnected: {}", format_peripheral_id(addr));
  // A connect in progress reports the outcome itself, once the link is down.
  if (g_connecting.count(addr) == 0) core::run_connection_state_callback(addr, ConnectionState::Disconnected);
}

void on_listener_event(const Adapter& adapter, const BusEvent& e) {
  Bus& bus = Bus::instance();
  // Discovery ended with bluetoothd or with the adapter (unplugged): a later
  // start must go through.
  const bool adapter_gone = e.kind == BusEvent::Kind::Removed && e.path == adapter.path && e.iface == kAdapterIface;
  if (adapter_gone || e.kind == BusEvent::Kind::Vanished || e.kind == BusEvent::Kind::Closed) forget_scan();
  if (e.kind == BusEvent::Kind::Closed) {
    RDZ_INFO(kLibTarget, "central.events stopped.");
    bus.unsubscribe(g_listener);
    g_listener = 0;
    return;
  }
  if (e.kind == BusEvent::Kind::Vanished) return;
  if (e.path == adapter.path && e.iface == kAdapterIface && e.kind == BusEvent::Kind::Changed) {
    const auto powered = prop_of<bool>(e.props, "Powered");
    if (powered) RDZ_INFO(kLibTarget, "Central StateUpdate: {}", *powered ? "PoweredOn" : "PoweredOff");
    // Discovery ended with the adapter's power, or bluetoothd ended it: a later
    // start must go through. bluetoothd sends the changes it made ahead of any
    // later message, so one that comes before a start's answer predates that
    // scan (the last stop's Discovering false may come that late) and ends
    // nothing; a power-off by then refuses the start itself.
    const bool ended = powered == false || prop_of<bool>(e.props, "Discovering") == false;
    if (ended && !g_start_unanswered) forget_scan();
    return;
  }
  if (e.iface != kDeviceIface || !under(e.path, adapter.path)) return;
  const Props* dev = e.kind == BusEvent::Kind::Removed ? e.props : bus.props(e.path, kDeviceIface);
  const auto addr = address_of(e.path, dev);
  if (!addr) return;
  const std::string id = format_peripheral_id(*addr);
  const auto manufacturer = [&] {
    auto it = e.props->find("ManufacturerData");
    if (it == e.props->end()) return;
    const ManufacturerData data = manufacturer_data_of(it->second);
    RDZ_DEBUG(kLibTarget, "ManufacturerDataAdvertisement: {}, {}", id, map_debug(data));
    if (core::has_scan_result_callback() && g_scanning.load() && passes_scan_filter(dev))
      handle_manufacturer_data(e.path, dev, *addr, data);
  };
  switch (e.kind) {
    case BusEvent::Kind::Added: {
      RDZ_TRACE(kLibTarget, "DeviceDiscovered: {}", id);
      if (core::has_device_discovered_callback() && g_scanning.load() && passes_scan_filter(dev)) {
        core::run_device_discovered_callback(ScanResult{id, prop_of<std::string>(dev, "Name").value_or("N/A"),
                                                        prop_of<std::int16_t>(dev, "RSSI").value_or(0), false, 0});
      }
      manufacturer();
      break;
    }
    case BusEvent::Kind::Changed: {
      if (auto c = prop_of<bool>(e.props, "Connected")) {
        if (*c) RDZ_INFO(kLibTarget, "DeviceConnected: {}", id);
        else report_disconnected(*addr);
      }
      if (e.props->count("ManufacturerData") != 0) manufacturer();
      else RDZ_TRACE(kLibTarget, "DeviceUpdated: {}", id);
      break;
    }
    case BusEvent::Kind::Removed:
      if (flag_of(e.props, "Connected")) report_disconnected(*addr);
      break;
    case BusEvent::Kind::Vanished:
    case BusEvent::Kind::Closed: break;
  }
}

void start_listener(const Adapter& adapter) {
  Bus& bus = Bus::instance();
  // One listener: the adapter it served has been replaced.
  if (g_listener != 0) {
    bus.unsubscribe(g_listener);
    RDZ_INFO(kLibTarget, "central.events stopped.");
  }
  RDZ_INFO(kLibTarget, "Starting central event listener...");
  RDZ_INFO(kLibTarget, "Initializing central event listener...");
  g_listener = bus.subscribe([adapter](const BusEvent& e) { on_listener_event(adapter, e); });
  RDZ_INFO(kLibTarget, "central.events listener started.");
}

// ---- notifications ------------------------------------------------------

bool has_stream(const Address& addr) { return streams().count(addr) != 0; }

void end_stream(const Address& addr) {
  auto it = streams().find(addr);
  if (it == streams().end()) return;
  Bus::instance().unsubscribe(it->second);
  streams().erase(it);
}

void handle_notification(const Address& addr, const std::string& name, const std::string& uuid,
                         std::vector<std::uint8_t> value) {
  RDZ_TRACE(kLibTarget, "Received uuid: {}, value: {}", uuid, value);
  if (is_vendor_data(uuid)) {
    RDZ_TRACE(kLibTarget, "{}, Received data: {}", name, value);
    core::run_received_data_callback(addr, std::move(value));
  } else if (uuid == bluetooth_uuid(BATTERY_LEVEL)) {
    if (value.empty()) {
      RDZ_DEBUG(kLibTarget, "{}, battery level: no value", name);
      return;
    }
    RDZ_DEBUG(kLibTarget, "{}, battery level: {}", name, value[0]);
    core::run_battery_level_callback(addr, value[0]);
  }
}

// The connection's notification stream: it exists from here until the link
// goes down or the device goes (bluetoothd or the bus with it), and only
// over a link that is up. A second connect starts no second stream.
void start_notification_stream(const std::string& dev_path, const Address& addr) {
  Bus& bus = Bus::instance();
  if (has_stream(addr) || !flag_of(bus.props(dev_path, kDeviceIface), "Connected")) return;
  const std::string name = prop_of<std::string>(bus.props(dev_path, kDeviceIface), "Name").value_or("N/A");
  streams()[addr] = bus.subscribe([dev_path, addr, name](const BusEvent& e) {
    Bus& b = Bus::instance();
    if (e.kind == BusEvent::Kind::Closed || e.kind == BusEvent::Kind::Vanished) return end_stream(addr);
    if (e.path == dev_path && e.iface == kDeviceIface) {
      if (e.kind == BusEvent::Kind::Removed ||
          (e.kind == BusEvent::Kind::Changed && prop_of<bool>(e.props, "Connected") == false))
        end_stream(addr);
      return;
    }
    if (e.kind != BusEvent::Kind::Changed || e.iface != kCharIface || !under(e.path, dev_path)) return;
    auto value = prop_of<std::vector<std::uint8_t>>(e.props, "Value");
    if (!value) return;
    std::string uuid = prop_of<std::string>(b.props(e.path, kCharIface), "UUID").value_or("");
    for (auto& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    handle_notification(addr, name, uuid, std::move(*value));
  });
}

// ---- connect ------------------------------------------------------------

asio::awaitable<void> set_up(const Adapter& adapter, const Address& addr, std::string& dev_path,
                             const core::Delivery& connecting) {
  Bus& bus = Bus::instance();
  dev_path = co_await lookup_peripheral(adapter, addr);                          // A1
  co_await call0(dev_path, kDeviceIface, "Connect");                            // A2
  const std::string path = dev_path;
  const Bus::Wait resolved{                                                      // A3
      [&bus, path] {
        const Props* p = bus.props(path, kDeviceIface);
        if (p == nullptr || !flag_of(p, "Connected")) return -1;
        return flag_of(p, "ServicesResolved") ? 1 : 0;
      },
      kServicesResolvedTimeout,
      [&bus, path] {
        return std::string(bus.props(path, kDeviceIface) == nullptr ? "Peripheral removed while resolving services"
                                                                   : "Link lost while resolving services");
      },
      "Timed out resolving services"};
  co_await bus.wait_until(resolved);
  auto set = characteristics(dev_path);                                         // A4
  for (auto& c : set) RDZ_DEBUG(kLibTarget, "Characteristic: {}", c.uuid);
  const Characteristic* rx = find_vendor(set, prop::NOTIFY);                    // A5
  if (rx == nullptr) throw Error("Notify characteristic not found");
  const Characteristic* tx = find_vendor(set, prop::WRITE_WITHOUT_RESPONSE | prop::WRITE);  // A6
  if (tx == nullptr) throw Error("Write characteristic not found");
  RDZ_DEBUG(kLibTarget, "RX Characteristic: {}", debug_form(*rx));               // A7
  RDZ_DEBUG(kLibTarget, "TX Characteristic: {}", debug_form(*tx));
  co_await start_notify(rx->path);                                              // A8
  RDZ_DEBUG(kLibTarget, "Subscribed to RX characteristic.");
  if (const Characteristic* battery = find_uuid(set, bluetooth_uuid(BATTERY_LEVEL))) {  // A9
    try {
      co_await start_notify(battery->path);
    } catch (const Error& e) {
      RDZ_ERROR(kLibTarget, "Failed to subscribe to battery characteristic: {}", e.message());
    }
    try {
      auto v = co_await read_value(battery->path);
      if (v.empty()) RDZ_ERROR(kLibTarget, "Failed to read battery level: {}", "empty value");
      else RDZ_INFO(kLibTarget, "Read battery level: {}", v[0]);
    } catch (const Error& e) {
      RDZ_ERROR(kLibTarget, "Failed to read battery level: {}", e.message());
    }
  } else {
    RDZ_INFO(kLibTarget, "Battery characteristic not found.");
  }
  if (core::has_device_info_callback()) {                                       // A11
    BLEDeviceInfo info;
    info.manufacturer = co_await read_characteristic_text(set, MANUFACTURER_NAME);
    info.model = co_await read_characteristic_text(set, MODEL_NUMBER);
    info.serial = co_await read_characteristic_text(set, SERIAL_NUMBER);
    info.hardware = co_await read_characteristic_text(set, HARDWARE_REVISION);
    info.firmware = co_await read_characteristic_text(set, FIRMWARE_REVISION);
    RDZ_INFO(kLibTarget, "Device info: {}", debug_form(info));
    // Another kind's lane: keep Connecting, information, Connected in order.
    co_await runtime::wait_done(connecting);
    const core::Delivery reported = core::run_device_info_callback(addr, std::move(info));
    co_await runtime::wait_done(reported);
  }
  start_notification_stream(dev_path, addr);                                    // A12
}

// Takes the link down after a failed set-up, bounded, so that Disconnected
// is reported only once it is down.
asio::awaitable<void> undo_link(const std::string& dev_path) {
  Bus& bus = Bus::instance();
  if (dev_path.empty() || !flag_of(bus.props(dev_path, kDeviceIface), "Connected")) co_return;
  try {
    co_await call0(dev_path, kDeviceIface, "Disconnect", kUndoTimeout);
    const Bus::Wait down{
        [&bus, dev_path] { return flag_of(bus.props(dev_path, kDeviceIface), "Connected") ? 0 : 1; },
        kUndoTimeout, [] { return std::string(); }, "Timed out waiting for the link to go down"};
    co_await bus.wait_until(down);
  } catch (const Error& e) {
    RDZ_WARN(kLibTarget, "Failed to take the link down: {}", e.message());
  }
}

// While a connect runs for an address, the listener leaves reporting a loss
// of its link to the connect, which reports its outcome once the link is down.
struct ConnectingMark {
  Address addr;
  explicit ConnectingMark(const Address& a) : addr(a) { ++g_connecting[addr]; }
  ~ConnectingMark() {
    if (--g_connecting[addr] == 0) g_connecting.erase(addr);
  }
  ConnectingMark(const ConnectingMark&) = delete;
  ConnectingMark& operator=(const ConnectingMark&) = delete;
};

asio::awaitable<void> write_sequence(const Adapter& adapter, const Address& addr,
                                     const std::vector<std::uint8_t>& data, bool without_response,
                                     bool secret) {
  const std::string id = format_peripheral_id(addr);
  // B1; a write that carries a secret shows its length only
  if (secret) RDZ_INFO(kLibTarget, "Writing value to peripheral: {}, data: {} bytes", id, data.size());
  else RDZ_INFO(kLibTarget, "Writing value to peripheral: {}, data: {}", id, data);
  const std::string dev_path = co_await lookup_peripheral(adapter, addr);        // B2
  if (!flag_of(Bus::instance().props(dev_path, kDeviceIface), "Connected"))
    throw Error("Peripheral not connected: " + id);
  const auto set = characteristics(dev_path);                                    // B3
  const Characteristic* c = find_vendor(set, without_response ? prop::WRITE_WITHOUT_RESPONSE : prop::WRITE);
  if (c == nullptr) throw Error("Write characteristic not found for peripheral: " + id);
  std::size_t chunk;                                                              // B4
  {
    std::lock_guard lk(g_mtu_mutex);
    chunk = g_mtu - 3u;
  }
  const std::string path = c->path;
  const char* type = without_response ? "command" : "request";
  for (std::size_t off = 0; off < data.size(); off += chunk) {                   // B5
    std::vector<std::uint8_t> part(data.begin() + static_cast<std::ptrdiff_t>(off),
                                   data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), off + chunk)));
    auto msg = Bus::instance().method(path, kCharIface, "WriteValue");
    msg << part << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string(type))}};
    co_await Bus::instance().send(msg);
  }
}

// Scan starts and stops take turns in one queue, in call order (each call
// takes its place before its first suspension, and the calls begin on the io
// thread in the order they were made). A call waits for the one before it to
// be answered, so a stop never overtakes the start it follows and the last
// call decides whether the adapter scans. Each task below holds its turn
// (`turn`) until it ends. Made as the library loads, leaked.
AsyncMutex& g_scan_turns = *new AsyncMutex;

// In its turn: the flag goes on before BlueZ is asked, since devices are
// signalled ahead of StartDiscovery's answer, and off again if nothing started.
// A refusal is the caller's error.
asio::awaitable<void> central_start_scan_task([[maybe_unused]] AsyncMutex::Guard turn,
                                              std::vector<std::string> uuids) {
  try {
    if (g_scanning.load()) co_return;  // "Scan already running."
    auto adapter = central_adapter_copy();
    if (!adapter) co_return;  // nothing started: a later start may try again
    g_scanning.store(true);
    g_scan_filter = uuids;  // holds from the flag on: no device passes an empty filter meanwhile
    g_start_unanswered = true;
    // Closed as the answer comes in, in bus order, or with this task.
    struct Unanswered {
      ~Unanswered() { g_start_unanswered = false; }
    } unanswered;
    Bus& bus = Bus::instance();
    try {
      auto msg = bus.method(adapter->path, kAdapterIface, "SetDiscoveryFilter");
      msg << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))},
                                                   {"UUIDs", sdbus::Variant(uuids)},
                                                   {"DuplicateData", sdbus::Variant(true)}};
      co_await bus.send(msg);
      auto start = bus.method(adapter->path, kAdapterIface, "StartDiscovery");
      co_await bus.send(start, Bus::kCallTimeout, [] { g_start_unanswered = false; });
    } catch (const Error& e) {
      forget_scan();  // refused: a later start may try again
      throw Error(fmt::format("Failed to start scan: {}", e.chain()));
    }
  } catch (const Error&) {
    throw;
  } catch (...) {
    rethrow_thread_exit();
    forget_scan();
  }
}

// In its turn: once BlueZ has answered, the flag says whether the adapter
// still discovers; a refusal is the caller's error, and a later stop asks again.
asio::awaitable<void> central_stop_scan_task([[maybe_unused]] AsyncMutex::Guard turn) {
  try {
    if (!g_scanning.load()) co_return;  // "Scan not running."
    auto adapter = central_adapter_copy();
    if (!adapter) co_return;
    try {
      co_await call0(adapter->path, kAdapterIface, "StopDiscovery");
    } catch (const Error& e) {
      // The adapter's signals come before the answer: the cache knows by now.
      if (flag_of(Bus::instance().props(adapter->path, kAdapterIface), "Discovering"))
        throw Error(fmt::format("Failed to stop scan: {}", e.chain()));
    }
    forget_scan();
  } catch (const Error&) {
    throw;
  } catch (...) {
    rethrow_thread_exit();
  }
}

// Waits for the call's turn (cancellable: nothing is sent before it), then
// runs `task` whole with it, so a call whose turn came leaves BlueZ and our
// state agreeing whatever happens to its caller.
template <class Turn, class Task, class... Args>
asio::awaitable<void> call_in_turn(asio::awaitable<Turn> waiting, Task task, Args... args) {
  Turn turn = co_await std::move(waiting);
  auto whole = task(std::move(turn), std::move(args)...);
  co_await runtime::run_whole(Bus::executor(), std::move(whole));
}

}  // namespace

std::optional<Adapter> get_central_adapter() { return central_adapter_copy(); }

bool is_scanning() { return g_scanning.load(); }

void set_undo_pause_for_test(std::chrono::milliseconds pause) { g_undo_pause_ms.store(pause.count()); }

asio::awaitable<void> init_adapter_task() {
  // Every failure here is discarded: the caller sees it only in later events.
  Bus& bus = Bus::instance();
  try {
    co_await bus.ensure_open();
  } catch (const Error&) {
    co_return;
  }
  std::vector<Adapter> adapters;
  for (const auto& [path, ifaces] : bus.objects()) {
    auto a = ifaces.find(kAdapterIface);
    if (a != ifaces.end()) adapters.push_back({path, prop_of<std::string>(&a->second, "Address").value_or("")});
  }
  if (adapters.empty()) co_return;  // "No Bluetooth adapters found."
  RDZ_INFO(kLibTarget, "Using adapter: {}", adapters[0].description());
  for (std::size_t i = 1; i < adapters.size(); ++i) RDZ_DEBUG(kLibTarget, "Other adapter: {}", adapters[i].description());
  std::lock_guard lk(g_adapter_mutex);
  stored_adapter() = adapters[0];
  RDZ_INFO(kLibTarget, "Central adapter initialized.");
  start_listener(adapters[0]);
}

asio::awaitable<void> start_scan_with_uuids(std::optional<std::vector<std::string>> with_uuids) {
  std::vector<std::string> uuids;
  for (auto& text : with_uuids.value_or(std::vector<std::string>{})) {
    try {
      uuids.push_back(parse_uuid(text));
    } catch (const Error& e) {
      throw Panic(e.message());
    }
  }
  RDZ_INFO(kLibTarget, "start_scan_with_uuids: [{}]", fmt::join(uuids, ", "));
  auto call = call_in_turn(g_scan_turns.lock(g_scan_turns.reserve()), &central_start_scan_task, std::move(uuids));
  co_await std::move(call);
}

asio::awaitable<void> stop_scan_task() {
  RDZ_INFO(kLibTarget, "stop_scan");
  auto call = call_in_turn(g_scan_turns.lock(g_scan_turns.reserve()), &central_stop_scan_task);
  co_await std::move(call);
}

namespace {
// The adapter and the peripheral a call names, or nothing (logged) when there
// is no adapter. A malformed id throws what it logs, whose line `failure` opens.
struct CallTarget {
  Adapter adapter;
  Address addr;
};
std::optional<CallTarget> call_target(const std::string& peripheral_id, std::string_view failure) {
  auto adapter = get_central_adapter();
  if (!adapter) {
    RDZ_ERROR(kLibTarget, "No central adapter available.");
    return std::nullopt;
  }
  try {
    return CallTarget{*adapter, parse_bd_addr(peripheral_id)};
  } catch (const Error& e) {
    Error failed(fmt::format("{}: {}", failure, e.chain()));
    RDZ_ERROR(kLibTarget, "{}", failed.message());
    throw failed;
  }
}

// A peripheral's connects and disconnects take turns, in call order (each
// takes its place before its first suspension, on the io thread, where the
// calls begin in the order they were made), each whole before the next of
// that peripheral begins: a call's clean-up never meets a link that a later
// call brought up, and the last call decides the link. Other peripherals
// never wait. Made as the library loads, leaked.
using LinkTurns = KeyedAsyncMutex<Address>;
LinkTurns& g_link_turns = *new LinkTurns;

// In its turn. The turn goes once the outcome is queued: the next call's
// reports follow it on the lane. Throws the failure, once its reports ran,
// when the link is down.
asio::awaitable<void> connect_in_turn(LinkTurns::Turn turn, CallTarget target, std::string peripheral_id) {
  const Address addr = target.addr;
  std::optional<ConnectingMark> mark(std::in_place, addr);
  const core::Delivery connecting = core::run_connection_state_callback(addr, ConnectionState::Connecting);
  // A link that was up and streaming before this call stays up whatever it meets.
  const bool was_streaming = has_stream(addr);
  std::string dev_path;
  std::optional<Error> failure;
  try {
    co_await set_up(target.adapter, addr, dev_path, connecting);
  } catch (const Error& e) {
    failure = e;
  }
  // The outcome says what the link is now: reads that failed over a link
  // lost meanwhile (the peer, bluetoothd) were swallowed.
  Bus& bus = Bus::instance();
  const auto link_up = [&] { return !dev_path.empty() && flag_of(bus.props(dev_path, kDeviceIface), "Connected"); };
  if (!failure && !(link_up() && has_stream(addr))) failure = Error("Link lost while setting up the connection");
  bool connected = !failure;
  if (connected) {
    RDZ_INFO(kLibTarget, "Successfully connected to peripheral: {}", peripheral_id);
  } else {
    RDZ_ERROR(kLibTarget, "Failed to connect to peripheral: {}", failure->chain());
    if (const auto pause = std::chrono::milliseconds(g_undo_pause_ms.load()); pause.count() > 0) {
      asio::steady_timer timer(Bus::executor(), pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    connected = was_streaming && link_up() && has_stream(addr);
    if (!connected) {
      co_await undo_link(dev_path);
      end_stream(addr);
    }
  }
  mark.reset();  // decided, with no suspension since: a later loss is the listener's to report
  const auto outcome = connected ? ConnectionState::Connected : ConnectionState::Disconnected;
  const core::Delivery reported = core::run_connection_state_callback(addr, outcome);
  turn.unlock();
  co_await runtime::wait_done(reported);
  if (!connected) throw Error(fmt::format("Failed to connect to peripheral: {}", failure->chain()));
}

// In its turn, released as the connect's. A refusal throws only while the
// link stays up: a peripheral not found or not connected has none.
asio::awaitable<void> disconnect_in_turn(LinkTurns::Turn turn, CallTarget target) {
  const Address addr = target.addr;
  const std::string id = format_peripheral_id(addr);
  core::run_connection_state_callback(addr, ConnectionState::Disconnecting);
  std::string path;
  std::optional<Error> failure;
  try {
    path = co_await lookup_peripheral(target.adapter, addr);
    co_await call0(path, kDeviceIface, "Disconnect");
    RDZ_INFO(kLibTarget, "Successfully disconnected from peripheral: {}", id);
  } catch (const Error& e) {
    RDZ_ERROR(kLibTarget, "Failed to disconnect from peripheral: {}", e.chain());
    failure = e;
  }
  // BlueZ signals the link down before it answers: resolve once Disconnecting,
  // and the Disconnected the listener queued meanwhile, ran.
  const bool still_up = !path.empty() && flag_of(Bus::instance().props(path, kDeviceIface), "Connected");
  const core::Delivery flushed = core::connection_state_barrier(addr);
  turn.unlock();
  co_await runtime::wait_done(flushed);
  if (failure && still_up)
    throw Error(fmt::format("Failed to disconnect from peripheral: {}", failure->chain()));
}
}  // namespace

asio::awaitable<void> connect_ble(std::string peripheral_id) {
  std::optional<CallTarget> target = call_target(peripheral_id, "Failed to connect to peripheral");
  if (!target) co_return;
  RDZ_INFO(kLibTarget, "connect_ble, peripheral_id: {}", format_peripheral_id(target->addr));
  auto call = call_in_turn(LinkTurns::lock(g_link_turns.reserve(target->addr)), &connect_in_turn, std::move(*target),
                           std::move(peripheral_id));
  co_await std::move(call);
}

asio::awaitable<void> disconnect_ble(std::string peripheral_id) {
  std::optional<CallTarget> target = call_target(peripheral_id, "Failed to disconnect from peripheral");
  if (!target) co_return;
  RDZ_INFO(kLibTarget, "disconnect_ble, peripheral_id: {}", format_peripheral_id(target->addr));
  auto call =
      call_in_turn(LinkTurns::lock(g_link_turns.reserve(target->addr)), &disconnect_in_turn, std::move(*target));
  co_await std::move(call);
}

asio::awaitable<void> write_value_task(std::string peripheral_id, std::vector<std::uint8_t> data,
                                       bool without_response, bool secret) {
  std::optional<CallTarget> target = call_target(peripheral_id, "Write value process failed");
  if (!target) co_return;
  const Address addr = target->addr;
  const Adapter& adapter = target->adapter;
  if (secret)
    RDZ_TRACE(kLibTarget, "write_value, peripheral_id: {}, data: {} bytes", format_peripheral_id(addr),
              data.size());
  else
    RDZ_TRACE(kLibTarget, "write_value, peripheral_id: {}, data: [{:02x}]", format_peripheral_id(addr),
              fmt::join(data, ", "));
  RDZ_TRACE(kLibTarget, "Writing value to peripheral...");
  try {
    co_await write_sequence(adapter, addr, data, without_response, secret);
  } catch (const Error& e) {
    // The causes name the peripheral and BlueZ's answer, never the data.
    Error failed(fmt::format("Write value process failed: {}", e.chain()));
    RDZ_ERROR(kLibTarget, "{}", failed.message());
    throw failed;
  }
}

namespace {
// Writes to one peripheral take turns in the order of their places; the table
// keeps a peripheral only while a write of it waits or runs. Made as the
// library loads, leaked.
using WriteTurns = KeyedAsyncMutex<Address>;
WriteTurns& g_write_turns = *new WriteTurns;

// The write proper, holding its turn until the last chunk is out.
asio::awaitable<void> write_in_turn(WriteTurns::Turn turn, std::string id, std::vector<std::uint8_t> data,
                                    bool without_response, bool secret) {
  auto write = write_value_task(std::move(id), std::move(data), without_response, secret);
  co_await std::move(write);
  turn.unlock();
}
}  // namespace

WritePlace reserve_write(std::string_view peripheral_id) {
  WritePlace place{std::string(peripheral_id), {}};
  Address addr;
  try {
    addr = parse_bd_addr(peripheral_id);
  } catch (const Error&) {
    return place;
  }
  place.place = g_write_turns.reserve(addr);
  return place;
}

asio::awaitable<void> write_value(WritePlace place, std::vector<std::uint8_t> data, bool without_response,
                                  bool secret) {
  WriteTurns::Turn turn;
  if (place.place.valid()) {
    auto waiting = WriteTurns::lock(std::move(place.place));  // cancellable: nothing sent yet
    turn = co_await std::move(waiting);
  }
  // From here the write goes out whole, on the bus thread, out of reach of
  // the caller's cancellation; the caller waits for it.
  auto task = write_in_turn(std::move(turn), std::move(place.id), std::move(data), without_response, secret);
  co_await runtime::run_whole(Bus::executor(), std::move(task));
}

asio::awaitable<void> write_value(std::string_view peripheral_id, std::span<const std::uint8_t> data,
                                  bool without_response, bool secret) {
  return write_value(reserve_write(peripheral_id), std::vector<std::uint8_t>(data.begin(), data.end()),
                     without_response, secret);
}

}  // namespace rdz::ble
