/*
 * Finds a kCapServiceType service over mDNS through one process-wide daemon, kept in a slot behind
 * an AsyncMutex. A scan holds the lock only to get the daemon and start browsing, then waits on
 * events unlocked. A stop can therefore take the lock meanwhile, end the browse and shut the
 * daemon down, and the next scan replaces a shut-down daemon.
 */
#include "utils/mdns.hpp"

#include <asio.hpp>

#include <memory>

#include "base/error.hpp"
#include "base/log.hpp"
#include "proto/utf8.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/mdns_daemon.hpp"

namespace rdz::mdns {

namespace {

// MDNS_DAEMON: leaked on purpose, like every process-wide runtime object.
struct DaemonSlot {
  AsyncMutex mutex;
  std::shared_ptr<MdnsDaemon> daemon;  // under `mutex`
};

DaemonSlot& mdns_daemon() {
  static auto* slot = new DaemonSlot;
  return *slot;
}

// Holding the slot's lock: the daemon, created when there is none (or, for
// a scan, when the one there is shut down). A daemon that cannot be created
// breaks the call; the next call tries again.
std::shared_ptr<MdnsDaemon> daemon_locked(DaemonSlot& slot, bool renew_shut_down) {
  if (!slot.daemon || (renew_shut_down && slot.daemon->is_shut_down())) {
    slot.daemon.reset();  // joins the old daemon's idle thread
    try {
      slot.daemon = MdnsDaemon::create();
    } catch (const Error& e) {
      // A creation failure becomes a Panic carrying the full cause chain, and the slot stays
      // empty.
      throw Panic(e.chain());
    }
  }
  return slot.daemon;
}

std::string fraction_text(std::uint64_t whole, std::uint64_t part, int digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (part != 0) {
    std::string frac = std::to_string(part);
    // Left-pads the remainder to `digits` digits and trims trailing zeros: 1'000'050 ns gives
    // whole 1 and part 50, so "000050" becomes "00005" and the result is "1.00005ms".
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit;
}

using ScanResult = std::pair<std::string, std::uint16_t>;

asio::awaitable<ScanResult> scan(std::optional<std::string> with_sn, AsyncMutex::Ticket ticket) {
  Receiver<BrowseEvent> events;
  {
    DaemonSlot& slot = mdns_daemon();
    auto lock = co_await slot.mutex.lock(std::move(ticket));
    events = daemon_locked(slot, true)->browse(kCapServiceType);
  }
  for (;;) {
    // This is reset on each pass, so the logged time is the wait for this one event.
    const auto since = std::chrono::steady_clock::now();
    auto r = co_await events.recv();
    if (r.closed) throw Error("No service found");
    if (!r.item) continue;  // fell behind: the events missed are gone
    const BrowseEvent& ev = *r.item;
    const auto elapsed = [&] { return duration_text(std::chrono::steady_clock::now() - since); };
    if (ev.kind == BrowseEvent::Kind::SearchStopped) {
      RDZ_INFO(kLogTarget, "SearchStopped");
      continue;
    }
    if (ev.kind != BrowseEvent::Kind::ServiceResolved) {
      RDZ_DEBUG(kLogTarget, "At {}: {}", elapsed(), ev.debug_text());
      continue;
    }
    const ResolvedService& s = *ev.service;
    RDZ_DEBUG(kLogTarget, "At {}: Resolved a new service: \n{}\n host: {}\n port: {}", elapsed(), s.fullname,
              s.host, s.port);
    if (s.addresses.empty()) {
      RDZ_WARN(kLogTarget, "No address found for service: {}", s.fullname);
      continue;
    }
    for (const auto& a : s.addresses) RDZ_INFO(kLogTarget, "Resolved Address: {}", a.to_string());
    // With no serial number wanted, the first resolved service with an address is taken. With one
    // wanted, a service whose TXT has no "sn" is taken too; otherwise its sn must equal the wanted
    // one. Only the first address is returned.
    bool chosen = !with_sn;
    if (with_sn) {
      if (auto model = txt_value(s.txt, "model")) RDZ_INFO(kLogTarget, "Model: {}", *model);
      const auto sn = txt_value(s.txt, "sn");
      if (!sn) {
        chosen = true;
      } else {
        RDZ_INFO(kLogTarget, "SN: {}", *sn);
        chosen = *sn == *with_sn;
      }
    }
    if (chosen) co_return ScanResult{s.addresses.front().to_string(), s.port};
  }
}

}  // namespace

std::optional<std::string> txt_value(const std::vector<TxtEntry>& txt, std::string_view key) {
  for (const auto& e : txt) {
    if (!names_equal(e.key, key)) continue;
    // Only the first entry with a matching key counts; a missing or non-UTF-8 value yields an
    // empty string, while no matching key yields nullopt.
    if (!e.value || !proto::is_valid_utf8(*e.value)) return std::string();
    return *e.value;
  }
  return std::nullopt;
}

std::string duration_text(std::chrono::nanoseconds d) {
  // Negative durations count as zero, and the unit is the largest one the value reaches: 999 ns
  // stays "999ns" and 1'000 ns becomes "1µs".
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return fraction_text(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return fraction_text(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return fraction_text(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

AsyncMutex::Ticket reserve_mdns_daemon() { return mdns_daemon().mutex.reserve(); }

asio::awaitable<std::pair<std::string, std::uint16_t>> wendle_start_scan_task(std::optional<std::string> with_sn,
                                                                              AsyncMutex::Ticket ticket) {
  RDZ_INFO(kLogTarget, "Starting mdns scan");
  try {
    co_return co_await scan(std::move(with_sn), std::move(ticket));
  } catch (const Error& e) {
    // Only message() follows the prefix, not the error's chain.
    throw Error("Failed to scan for mDNS service: " + e.message());
  }
}

asio::awaitable<void> wendle_stop_scan_task(AsyncMutex::Ticket ticket) {
  RDZ_INFO(kLogTarget, "Stopping mdns scan");
  DaemonSlot& slot = mdns_daemon();
  auto lock = co_await slot.mutex.lock(std::move(ticket));
  // With false, a daemon already shut down is reused rather than replaced; with no daemon, one is
  // created.
  auto daemon = daemon_locked(slot, false);
  try {
    // Each failure is only logged, and shutdown is tried even when stopping the browse failed.
    daemon->stop_browse(kCapServiceType);
  } catch (const Error& e) {
    RDZ_WARN(kLogTarget, "Failed to stop browsing: {}", e.message());
  }
  try {
    daemon->shutdown();
  } catch (const Error& e) {
    RDZ_WARN(kLogTarget, "Failed to shutdown mdns: {}", e.message());
  }
}

}  // namespace rdz::mdns
