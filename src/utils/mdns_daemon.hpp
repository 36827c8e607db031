#pragma once
// The mDNS browser: our own querier on one UDP socket, run by a thread of its
// own.
//
// - Sockets: shares port 5353 with other responders on the host
//   (SO_REUSEADDR and SO_REUSEPORT, group 224.0.0.251 joined); when 5353 is
//   taken it falls back to one-shot queries from an ephemeral port, which
//   responders answer by unicast.
// - What it knows and when it asks: MdnsCache (mdns_cache.hpp).
// - Every browse gets its own event channel: search started, then the
//   instances already resolved, then what happens. stop_browse() and
//   shutdown() send search stopped and end the type's channels.
//
// Every public call is thread-safe; the cache lives on the daemon's thread.
#include <memory>
#include <string>

#include "runtime/broadcast.hpp"
#include "utils/mdns_cache.hpp"

namespace rdz::runtime {
class Runtime;
}

namespace rdz::mdns {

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
