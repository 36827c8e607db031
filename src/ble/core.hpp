#pragma once
// The layer's event handlers, one slot per kind, knowing nothing of Python.
//
// A slot's handler is copied out under the slot's lock and run after it is
// dropped, so a handler may replace its own slot. A per-kind delivery mutex,
// never taken by the setters, keeps deliveries of one kind one at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "ble/ids.hpp"
#include "ble/records.hpp"

namespace rdz::ble {

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };
const char* state_name(ConnectionState s);

namespace core {

template <class... Args>
class HandlerSlot {
 public:
  using Handler = std::function<void(Args...)>;
  void set(Handler h) {
    auto p = std::make_shared<const Handler>(std::move(h));
    std::shared_ptr<const Handler> old;
    {
      std::lock_guard lk(m_);
      old = std::exchange(handler_, std::move(p));
    }
  }
  bool has() const {
    std::lock_guard lk(m_);
    return handler_ != nullptr;
  }
  template <class... A>
  void run(A&&... args) {
    std::lock_guard delivery(delivery_);
    std::shared_ptr<const Handler> h;
    {
      std::lock_guard lk(m_);
      h = handler_;
    }
    if (h) (*h)(std::forward<A>(args)...);
  }

 private:
  mutable std::mutex m_;
  std::mutex delivery_;
  std::shared_ptr<const Handler> handler_;
};

void set_adapter_state_callback(std::function<void(std::uint8_t)> h);
void set_device_discovered_callback(std::function<void(ScanResult)> h);
void set_scan_result_callback(std::function<void(ScanResult)> h);
void set_connection_state_callback(std::function<void(std::string, ConnectionState)> h);
void set_received_data_callback(std::function<void(std::string, std::vector<std::uint8_t>)> h);
void set_battery_level_callback(std::function<void(std::string, std::uint8_t)> h);
void set_device_info_callback(std::function<void(std::string, BLEDeviceInfo)> h);

bool has_device_discovered_callback();
bool has_scan_result_callback();
bool has_device_info_callback();

void run_device_discovered_callback(ScanResult r);
void run_scan_result_callback(ScanResult r);
void run_connection_state_callback(const Address& addr, ConnectionState s);
void run_received_data_callback(const Address& addr, std::vector<std::uint8_t> data);
void run_battery_level_callback(const Address& addr, std::uint8_t level);
void run_device_info_callback(const Address& addr, BLEDeviceInfo info);

}  // namespace core
}  // namespace rdz::ble
