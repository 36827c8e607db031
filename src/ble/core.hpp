#pragma once
// The layer's event handlers, one slot per kind, knowing nothing of Python.
//
// Handlers never run on the thread that produces the event (the bus thread):
// each kind has its own delivery lane (runtime/lane.hpp), so a kind keeps its
// event order per peripheral, a handler may block, and one kind never waits
// for another. A peripheral that floods a kind drops only its own oldest
// deliveries of that kind, and peripherals with deliveries waiting take turns. A
// slot's handler is copied out under the slot's lock when its delivery runs,
// so a handler may replace its own slot. The lock is a process-wide one (a
// fork takes it): a forked child's setter never waits for a lane thread it
// does not have.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "ble/ids.hpp"
#include "base/process_mutex.hpp"
#include "ble/records.hpp"
#include "runtime/lane.hpp"

namespace rdz::ble {

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };
const char* state_name(ConnectionState s);

namespace core {

using Delivery = std::shared_ptr<runtime::Delivery>;

template <class... Args>
class HandlerSlot {
 public:
  using Handler = std::function<void(Args...)>;
  explicit HandlerSlot(const char* lane_name) : lane_(runtime::Lane::create(lane_name)) {}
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
  // Queues a delivery for `key` (the peripheral it comes from): each key's
  // deliveries keep their order and are bounded on their own (lane.hpp).
  template <class... A>
  void run(std::string_view key, A&&... args) {
    post(key, nullptr, std::forward<A>(args)...);
  }
  // The same, with a record that is done once the delivery ran or was dropped.
  template <class... A>
  Delivery run_tracked(std::string_view key, A&&... args) {
    auto d = std::make_shared<runtime::Delivery>();
    post(key, runtime::Delivery::mark(d), std::forward<A>(args)...);
    return d;
  }
  // Done once every delivery queued for `key` before it ran (or was dropped).
  Delivery barrier(std::string_view key) {
    auto d = std::make_shared<runtime::Delivery>();
    lane_.post(key, [mark = runtime::Delivery::mark(d)] {});
    return d;
  }

 private:
  template <class... A>
  void post(std::string_view key, std::shared_ptr<runtime::Delivery::Mark> mark, A&&... args) {
    lane_.post(key, [this, mark = std::move(mark), ... a = std::forward<A>(args)]() mutable {
      if (auto h = handler()) (*h)(std::move(a)...);
    });
  }
  std::shared_ptr<const Handler> handler() const {
    std::lock_guard lk(m_);
    return handler_;
  }
  mutable base::ProcessMutex m_{base::LockRank::BleHandler};
  runtime::Lane& lane_;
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

// Any thread, never blocks: each queues one delivery on its kind's lane.
// Connect and disconnect wait (runtime::wait_done) for the deliveries they
// report, so their awaitables resolve after the callables ran.
void run_device_discovered_callback(ScanResult r);
void run_scan_result_callback(ScanResult r);
Delivery run_connection_state_callback(const Address& addr, ConnectionState s);
void run_received_data_callback(const Address& addr, std::vector<std::uint8_t> data);
void run_battery_level_callback(const Address& addr, std::uint8_t level);
Delivery run_device_info_callback(const Address& addr, BLEDeviceInfo info);
Delivery connection_state_barrier(const Address& addr);

}  // namespace core
}  // namespace rdz::ble
