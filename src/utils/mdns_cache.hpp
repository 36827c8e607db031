#pragma once
// What the mDNS browser knows and when it asks: the cache of the browsed
// types' instances and the rules that keep it, without a socket or a clock
// of its own. The daemon hands it each message and the time; at each step
// it says what to ask the network, what happened, and when the next step
// is due. Not thread-safe: the daemon's thread owns it.
//
// - Browsing a type asks for its PTR records at once, then after 1 s,
//   doubling up to 60 s.
// - An instance (named by a PTR of a browsed type) needs its SRV, its TXT
//   and an address of the SRV's host. What is missing is asked for at once,
//   then after 1 s, doubling up to 60 s, for as long as the instance lives;
//   a record that arrives starts the back-off again. A record held is asked
//   for again at 80, 85, 90 and 95 % of its lifetime (each point up to 2 %
//   later), so a responder that only answers questions keeps it fresh.
// - A record with the cache-flush bit replaces the records of its name,
//   type and class received more than 1 s earlier: they are no longer
//   offered and expire 1 s later. (An instance holds one SRV and one TXT:
//   a new one replaces the old in any case.)
// - At most kMaxInstancesPerType instances per type: a new one first evicts
//   the oldest instance that had kAddressWait and yet lacks its SRV, its TXT
//   or a live address, resolved before or not (told as resolved without an
//   address, it still cannot be reported); with none such it is ignored.
//   An evicted name is not taken back for kEvictedMemory while the bound is
//   reached, so a flood that keeps coming back cannot churn the whole cache
//   (and drown every listener in events) at each answer.
// - An instance is resolved once its SRV, TXT and at least one address are
//   known, or, without an address, kAddressWait after it was found; a later
//   change (a new address, port or TXT), or its SRV or TXT back after they
//   were lost, resolves it again. Addresses: IPv4 first, each family in
//   arrival order.
#include <asio/ip/address.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "utils/mdns_wire.hpp"

namespace rdz::mdns {

inline constexpr std::chrono::milliseconds kAddressWait{2500};
inline constexpr std::size_t kMaxInstancesPerType = 256;  // a flood of names cannot grow the cache without end
inline constexpr std::chrono::seconds kEvictedMemory{120};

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

class MdnsCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `seed` drives the refresh points' random lateness.
  explicit MdnsCache(std::uint32_t seed);

  // Starts browsing `type` (or asks for it anew, from the first interval);
  // returns what a new listener is told of it at once: every instance known
  // found, then those resolved.
  std::vector<BrowseEvent> browse(const std::string& type, Clock::time_point now);
  // Stops browsing `type` and forgets its instances, without events.
  void forget(const std::string& type);

  // Takes in a response; returns what happened.
  std::vector<BrowseEvent> receive(const Message& msg, Clock::time_point now);

  struct Step {
    std::vector<Question> questions;  // each at most once
    std::vector<BrowseEvent> events;
    Clock::time_point next = Clock::time_point::max();  // when the next step is due
  };
  // Drops what expired, resolves what can be, and says what to ask.
  Step step(Clock::time_point now);

  std::size_t instance_count() const { return instances_.size(); }

 private:
  // The lifetime of one record held.
  struct Held {
    Clock::time_point received{};
    Clock::time_point expiry{};
    int refreshes = 0;    // refresh questions asked for it
    double lateness = 0;  // of each refresh point, as a fraction of the lifetime
    bool flushed = false;

    bool valid(Clock::time_point now) const { return !flushed && expiry > now; }
    Clock::time_point refresh_due() const;
  };
  // Asking again and again, each time twice as late, up to a bound.
  struct Backoff {
    Clock::time_point next = Clock::time_point::min();  // due at once
    Clock::duration interval = std::chrono::seconds(1);
    // Asked now: the next time is one interval away, and the interval doubles.
    void advance(Clock::time_point now);
  };
  struct Browse {
    std::string type;
    Name name;
    Backoff query;
  };
  struct Srv {
    Name host;
    std::uint16_t port = 0;
    Held held;
  };
  struct Txt {
    std::vector<TxtEntry> entries;
    Held held;
  };
  struct Instance {
    Name type_key;
    Name fullname;
    Clock::time_point found_at;
    Held ptr;
    std::optional<Srv> srv;
    std::optional<Txt> txt;
    Name host;  // of the last SRV: its addresses stay while a lost SRV is asked for again
    Backoff ask;
    // As last told; dropped with the SRV or TXT, so their return is told again.
    std::shared_ptr<const ResolvedService> resolved;
  };
  struct HostAddress {
    asio::ip::address address;
    Held held;
  };
  struct Host {
    Name name;
    std::vector<HostAddress> addresses;
  };
  using Instances = std::map<Name, Instance>;  // by folded full name

  Held renewed(Clock::time_point now, std::uint32_t ttl);
  static void flush(Held& held, Clock::time_point now);
  void take_pointer(const Record& r, Clock::time_point now, std::vector<BrowseEvent>& events);
  void take_instance_record(const Record& r, Clock::time_point now);
  void take_address(const Record& r, Clock::time_point now);
  bool make_room(const Name& type_key, const Name& key, Clock::time_point now, std::vector<BrowseEvent>& events);
  void remove(Instances::iterator it, std::vector<BrowseEvent>& events);
  std::vector<asio::ip::address> addresses_of(const Name& host, Clock::time_point now) const;
  // Whether the host (by folded name) has a valid address.
  bool has_address(const Name& key, Clock::time_point now) const;
  // Whether it lacks its SRV, its TXT or a live address.
  bool misses(const Instance& inst, Clock::time_point now) const;
  void try_resolve(Instance& inst, Clock::time_point now, std::vector<BrowseEvent>& events);

  std::minstd_rand rng_;
  std::map<Name, Browse> browses_;  // by folded type
  Instances instances_;
  std::map<Name, Clock::time_point> evicted_;  // by folded full name: when; at most kMaxInstancesPerType
  std::map<Name, Host> hosts_;  // by folded host name: the hosts of instances' last SRVs
};

}  // namespace rdz::mdns
