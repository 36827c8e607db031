#pragma once
// The one system-bus connection to BlueZ, owned by the BLE io thread.
//
// Everything here runs on the io thread (a single-threaded runtime): calls are
// asynchronous, the bus fd is pumped by Asio, and a cache of BlueZ's objects
// (match rule first, then GetManagedObjects) is kept current from its
// signals. Observers see each change after the cache has taken it in.
//
// The owner of org.bluez is watched: when bluetoothd leaves the bus, every
// connected device is first reported as a change to Connected false (so
// links, streams and waits end as on a link loss), then the cache is emptied
// and observers get Vanished; when it comes back the cache is reloaded.
#include <sdbus-c++/sdbus-c++.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rdz::ble {

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;

inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

struct BusEvent {
  // Vanished: bluetoothd left the bus; Closed: the bus connection is gone.
  enum class Kind { Added, Changed, Removed, Vanished, Closed };
  Kind kind;
  std::string path;
  std::string iface;
  // Added: every property; Changed: the changed ones; Removed: the last known.
  const Props* props = nullptr;
};

class Bus {
 public:
  using Observer = std::function<void(const BusEvent&)>;

  // The io thread's executor (builds the runtime on first use).
  static asio::io_context::executor_type executor();
  static Bus& instance();  // io thread only

  // Opens the connection (again after a failure) and loads the cache; when
  // open, reloads the cache. Throws rdz::Error.
  asio::awaitable<void> ensure_open();
  bool is_open() const { return conn_ != nullptr; }
  // Why BlueZ cannot be reached (the bus closed, bluetoothd gone), if so.
  const std::optional<std::string>& loss() const { return loss_; }

  const std::map<std::string, Interfaces>& objects() const { return objects_; }
  const Props* props(const std::string& path, const std::string& iface) const;

  // A method call on org.bluez to fill with arguments. Throws rdz::Error when
  // the bus is not open.
  sdbus::MethodCall method(const std::string& path, const char* iface, const char* name);
  // Sends it, asynchronously; a D-Bus error becomes rdz::Error "<error name>:
  // <message>". Cancellable. Callers keep `msg` alive across the await.
  // (Arguments of a co_await are named locals throughout this layer: GCC 12
  // destroys some temporaries of a co_await expression twice.)
  // `answered`, if set, runs as the answer (or its error) is taken in, in bus
  // order: after every signal sent before it, before any sent after it, which
  // may reach observers before the caller resumes.
  asio::awaitable<std::shared_ptr<sdbus::MethodReply>> send(sdbus::MethodCall& msg,
                                                            std::chrono::milliseconds timeout = kCallTimeout,
                                                            std::function<void()> answered = {});

  // Waits until `check` returns non-zero (checked now and after every event):
  // 1 ends the wait, -1 fails it with rdz::Error(failure()); the timeout fails
  // it with rdz::Error(timeout_text). Cancellable.
  struct Wait {
    std::function<int()> check;
    std::chrono::milliseconds timeout;
    std::function<std::string()> failure;
    std::string timeout_text;
  };
  asio::awaitable<void> wait_until(const Wait& w);

  int subscribe(Observer o);
  void unsubscribe(int id);

  static constexpr std::chrono::milliseconds kCallTimeout{25000};

 private:
  Bus() = default;
  void pump();
  void on_signal(sdbus::Message& msg);
  void close(const std::string& why);
  // Replaces the cache with what BlueZ knows now. Throws rdz::Error or sdbus::Error.
  asio::awaitable<void> reload();
  void on_owner_changed(sdbus::Message& msg);
  // Reports every connected device as down, then empties the cache.
  void forget_devices(const std::string& why);
  void notify(const BusEvent& e);
  sdbus::IProxy& proxy(const std::string& path);

  std::unique_ptr<sdbus::IConnection> conn_;
  std::optional<asio::posix::stream_descriptor> fd_;
  std::optional<asio::steady_timer> timer_;
  bool read_armed_ = false, write_armed_ = false;
  std::uint64_t generation_ = 0;  // bumps on every open and close
  sdbus::Slot match_, owner_match_;
  std::optional<std::string> loss_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::map<std::string, Interfaces> objects_;
  std::map<int, std::shared_ptr<Observer>> observers_;
  int next_observer_ = 1;
  std::map<std::uint64_t, std::function<void(const std::string&)>> pending_;  // failers by call id
  std::uint64_t next_call_ = 1;
};

}  // namespace rdz::ble
