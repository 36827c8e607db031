#pragma once
// The central role on BlueZ: adapter, listener, scans, connections,
// notifications, writes, disconnection. Every operation here runs on the BLE
// io thread (spawn it on Bus::executor()) and ends within a bound. One whose
// effect did not happen throws rdz::Error (a malformed id included); without
// an adapter every call logs or says nothing and returns, as
// init_adapter_task does whatever fails.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rdz::ble {

// How long a connection waits for BlueZ to resolve the services.
inline constexpr std::chrono::milliseconds kServicesResolvedTimeout{20000};
// Bound on the Disconnect that undoes a half-made connection.
inline constexpr std::chrono::milliseconds kUndoTimeout{5000};

struct Adapter {
  std::string path;
  std::string address;
  std::string description() const { return path + " (" + address + ")"; }
};
// Any thread.
std::optional<Adapter> get_central_adapter();

asio::awaitable<void> init_adapter_task();
// Scan starts and stops reach BlueZ in the order they begin and resolve once
// BlueZ has answered them: the last to resolve decides whether the adapter
// scans. A start while a scan runs, or a stop with none, sends nothing; a scan
// that BlueZ ended (bluetoothd or the adapter gone, the adapter powered off,
// its discovery stopped) runs no more.
// Cancelled before its turn, a call sends nothing; after it, it goes out whole.
// Throws rdz::Panic on a text that is not a UUID, before anything else.
// Refused, a start throws "Failed to start scan: ..." with the flag off; a stop
// throws "Failed to stop scan: ..." while the adapter still discovers, with
// the flag on, so the next stop asks again.
asio::awaitable<void> start_scan_with_uuids(std::optional<std::vector<std::string>> with_uuids);
asio::awaitable<void> stop_scan_task();
// A peripheral's connects and disconnects reach BlueZ in the order they
// begin, each whole (its clean-up and reports included) before the next of
// that peripheral starts: the last to resolve decides the link. Other
// peripherals never wait. Cancelled before its turn, a call sends and reports
// nothing; after it, it goes out whole.
// A connect that leaves the link down throws "Failed to connect to
// peripheral: ..." once its reports ran. A disconnect throws "Failed to
// disconnect from peripheral: ..." only while the link stays up.
asio::awaitable<void> connect_ble(std::string peripheral_id);
asio::awaitable<void> disconnect_ble(std::string peripheral_id);
// Throws "Write value process failed: ..." (as logged) unless every chunk went out.
asio::awaitable<void> write_value_task(std::string peripheral_id, std::vector<std::uint8_t> data,
                                       bool without_response, bool secret);

// The scan flag (any thread).
bool is_scanning();

// Test seam (any thread): how long a connect whose set-up failed waits before
// it cleans up; zero, unless the test probe widens that window.
void set_undo_pause_for_test(std::chrono::milliseconds pause);

}  // namespace rdz::ble
