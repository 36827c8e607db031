#pragma once
// Finding caps by mDNS: the process-wide browser MDNS_DAEMON and the bodies
// of wendle.start_scan and wendle.stop_scan. Log target
// ra_duvuvi_zaz::utils::mdns.
//
// A scan holds the daemon's lock only while it registers its browse, so a
// stop_scan reaches the daemon while scans wait; those scans then fail with
// "No service found". A start_scan that finds the daemon shut down (or never
// made, or failed to make) creates it anew.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "utils/mdns_wire.hpp"

namespace rdz::mdns {

inline constexpr const char* kLogTarget = "ra_duvuvi_zaz::utils::mdns";
inline constexpr const char* kCapServiceType = "_velmora-eeg._tcp.local.";

// The value of the first entry whose key equals `key` in any letter case, as
// text: an entry without a value, or with bytes that are not UTF-8, reads as
// empty. Absent when no entry has the key.
std::optional<std::string> txt_value(const std::vector<TxtEntry>& txt, std::string_view key);

// A duration's usual debug form: "1.5s", "2.000345ms", "17µs", "150ns".
std::string duration_text(std::chrono::nanoseconds d);

// A place in MDNS_DAEMON's queue, taken when Python calls, so that scans and
// stops reach the daemon in call order: a start_scan called before a
// stop_scan is ended by it.
AsyncMutex::Ticket reserve_mdns_daemon();

// Resolves to (address, port) of the first cap that matches `with_sn`.
// Fails with rdz::Error "Failed to scan for mDNS service: ..."; a daemon that
// cannot be created is an rdz::Panic.
asio::awaitable<std::pair<std::string, std::uint16_t>> wendle_start_scan_task(std::optional<std::string> with_sn,
                                                                              AsyncMutex::Ticket ticket);

// Stops browsing and shuts the daemon down; failures are warn lines only.
asio::awaitable<void> wendle_stop_scan_task(AsyncMutex::Ticket ticket);

}  // namespace rdz::mdns
