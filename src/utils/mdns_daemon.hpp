#pragma once
// The mDNS browser: our own querier on one UDP socket, run by a thread of its
// own.
//
// - Sockets: shares port 5353 with other responders on the host
//   (SO_REUSEADDR and SO_REUSEPORT, group 224.0.0.251 joined); when 5353 is
//   taken it falls back to one-shot queries from an ephemeral port, which
//   responders answer by unicast.
// - Browsing a type asks for its PTR records at once, then again after 1 s,
//   doubling up to 60 s. Each instance found is completed by asking for what
//   is missing (SRV, TXT, then A and AAAA of the SRV host), once a second
//   for a few tries; answers and additional records fill the cache.
// - An instance is resolved once its SRV, TXT and at least one address are
//   known, or, without an address, kAddressWait after it was found; a later
//   change (a new address, port or TXT) resolves it again. Addresses: IPv4
//   first, each family in arrival order.
// - Every browse gets its own event channel: search started, then the
//   instances already resolved, then what happens. stop_browse() and
//   shutdown() send search stopped and end the type's channels.
//
// Every public call is thread-safe; the cache lives on the daemon's thread.
#include <asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "utils/mdns_wire.hpp"

namespace rdz::runtime {
class Runtime;
}

namespace rdz::mdns {

inline constexpr std::chrono::milliseconds kAddressWait{2500};

struct ResolvedService {
  std::string type;
  std::string fullname;
  std::string host;
  std::uint16_t port = 0;
  std::vector<asio::ip::address> addresses;  // IPv4 first
  std::vector<TxtEntry> txt;
};

struct BrowseEvent {
  enum class Kind { SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped };
  Kind kind;
  std::string type;
  std::string fullname;                           // found and removed
  std::shared_ptr<const ResolvedService> service;  // resolved

  // The event's debug form, e.g. ServiceFound("_x._tcp.local.", "a._x._tcp.local.").
  std::string debug_text() const;
};

class MdnsDaemon {
 public:
  // Opens the socket and starts the thread. Throws rdz::Error when the
  // socket cannot be set up or the thread cannot start.
  static std::shared_ptr<MdnsDaemon> create();
  ~MdnsDaemon();
  MdnsDaemon(const MdnsDaemon&) = delete;
  MdnsDaemon& operator=(const MdnsDaemon&) = delete;

  // A new channel of events for `type`. Throws rdz::Error once shut down.
  Receiver<BrowseEvent> browse(const std::string& type);
  // Ends every channel of `type`. Throws rdz::Error once shut down.
  void stop_browse(const std::string& type);
  // Ends every channel, closes the socket and ends the thread (joined here).
  // Throws rdz::Error when shut down already.
  void shutdown();
  bool is_shut_down() const;
  // True when port 5353 was taken and queries go out from an ephemeral port.
  bool one_shot() const;

  struct Core;

 private:
  MdnsDaemon() = default;
  std::unique_ptr<runtime::Runtime> rt_;  // the daemon's thread
  std::shared_ptr<Core> core_;
};

}  // namespace rdz::mdns
