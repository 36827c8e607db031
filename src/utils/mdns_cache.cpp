/*
 * Keeps what a browser knows of the browsed service types and decides what to ask, with time
 * passed in by the caller. receive sorts a response's IN-class records into three passes
 * (pointers, then SRV and TXT, then addresses) and reports only found and removed instances. step
 * is where expiry, resolution and questions happen, and it returns the next moment it must be
 * called again. browse and forget add and drop a type. All four maps are keyed by folded names, so
 * one host or instance is one entry whatever its letter case.
 */
#include "utils/mdns_cache.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace rdz::mdns {

namespace {

using Clock = MdnsCache::Clock;

// Caps every Backoff: intervals run 1, 2, 4, 8, 16, 32, then 60 s from then on.
constexpr std::chrono::seconds kMaxInterval{60};
constexpr std::chrono::seconds kFlushGrace{1};
// With refreshes at 0 to 3, refresh_due gives fractions 0.80 to 0.95 in steps of 0.05; at 4 it
// gives never.
constexpr int kRefreshPoints = 4;  // at 80, 85, 90 and 95 % of a lifetime
// Drawn once per Held in renewed, so all four refresh points of one record shift by the same
// fraction.
constexpr double kMaxLateness = 0.02;
// Per host and counting both families; take_address ignores a new address beyond this unless
// flushed ones can make way.
constexpr std::size_t kMaxAddressesPerHost = 16;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool is(const Record& r, RrType t) { return r.type == static_cast<std::uint16_t>(t); }

// Example: doubled(32 s) would be 64 s and is cut to 60 s.
Clock::duration doubled(Clock::duration d) { return std::min<Clock::duration>(d * 2, kMaxInterval); }

// Four bytes read as IPv4; any other length is read as IPv6.
asio::ip::address address_of(const Record& r) {
  if (r.address.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(r.address.begin(), r.address.end(), b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(r.address.begin(), r.address.end(), b.begin());
  return asio::ip::address_v6(b);
}

}  // namespace

std::string BrowseEvent::debug_text() const {
  switch (kind) {
    case Kind::SearchStarted: return "SearchStarted(" + quoted(type) + ")";
    case Kind::ServiceFound: return "ServiceFound(" + quoted(type) + ", " + quoted(fullname) + ")";
    // A resolved event takes its name from the service it carries when it has one.
    case Kind::ServiceResolved: return "ServiceResolved(" + quoted(service ? service->fullname : fullname) + ")";
    case Kind::ServiceRemoved: return "ServiceRemoved(" + quoted(type) + ", " + quoted(fullname) + ")";
    case Kind::SearchStopped: return "SearchStopped(" + quoted(type) + ")";
  }
  return "Unknown";
}

MdnsCache::MdnsCache(std::uint32_t seed) : rng_(seed) {}

// Example: received at t with a 120 s TTL and lateness 0.01, the first point is t + 120 × 0.81 = t
// + 97.2 s. A flushed record, or one past its fourth refresh, is never due again.
Clock::time_point MdnsCache::Held::refresh_due() const {
  if (flushed || refreshes >= kRefreshPoints) return Clock::time_point::max();
  const std::chrono::duration<double> life = expiry - received;
  return received + std::chrono::duration_cast<Clock::duration>(life * (0.80 + 0.05 * refreshes + lateness));
}

// A fresh lifetime, not flushed, with no refreshes counted and a new random lateness; every
// renewal restarts the refresh points.
MdnsCache::Held MdnsCache::renewed(Clock::time_point now, std::uint32_t ttl) {
  Held h;
  h.received = now;
  h.expiry = now + std::chrono::seconds(ttl);
  h.lateness = std::uniform_real_distribution<double>(0, kMaxLateness)(rng_);
  return h;
}

void MdnsCache::flush(Held& held, Clock::time_point now) {
  // Records of the last second may belong to the same announcement.
  if (now - held.received <= kFlushGrace) return;
  held.flushed = true;
  // The record stops counting as valid now and lives at most one more second, never longer than
  // its own expiry.
  held.expiry = std::min(held.expiry, now + kFlushGrace);
}

// Instances of a type exist only while it is browsed (forget drops them), so only a repeated
// browse of a live type gets anything handed over.
std::vector<BrowseEvent> MdnsCache::browse(const std::string& type, Clock::time_point now) {
  const Name name = Name::from_dotted(type);
  const Name key = name.folded();
  Browse& b = browses_[key];
  // The first spelling given is the one used in every later event of the type.
  if (b.type.empty()) {
    b.type = type;
    b.name = name;
  }
  // A default Backoff is due at once, so the next step asks for the PTR records again and restarts
  // at 1 s.
  b.query = Backoff{now};
  // Every instance found first, then those resolved: a listener that falls
  // behind loses the oldest events, never the resolutions.
  std::vector<BrowseEvent> events;
  for (const auto& [k, inst] : instances_)
    if (inst.type_key == key)
      events.push_back(BrowseEvent{BrowseEvent::Kind::ServiceFound, type, inst.fullname.text(), nullptr});
  for (const auto& [k, inst] : instances_)
    if (inst.type_key == key && inst.resolved)
      events.push_back(BrowseEvent{BrowseEvent::Kind::ServiceResolved, type, inst.fullname.text(), inst.resolved});
  return events;
}

void MdnsCache::forget(const std::string& type) {
  const Name key = Name::from_dotted(type).folded();
  browses_.erase(key);
  std::erase_if(instances_, [&](const auto& kv) { return kv.second.type_key == key; });
  // With nothing browsed, the eviction memory goes too; hosts_ is emptied by the next step, which
  // keeps only hosts of instances.
  if (browses_.empty()) evicted_.clear();
}

void MdnsCache::Backoff::advance(Clock::time_point now) {
  next = now + interval;
  interval = doubled(interval);
}

void MdnsCache::remove(Instances::iterator it, std::vector<BrowseEvent>& events) {
  // Moved out before the erase, since the event needs its name and type after the map entry is
  // gone.
  const Instance inst = std::move(it->second);
  instances_.erase(it);
  auto b = browses_.find(inst.type_key);
  if (b != browses_.end())
    events.push_back(BrowseEvent{BrowseEvent::Kind::ServiceRemoved, b->second.type, inst.fullname.text(), nullptr});
}

// Says whether an instance named `key` may be added. Below the bound it always may; at the bound
// it evicts the oldest incomplete instance, unless `key` was itself evicted within kEvictedMemory.
// Example: 256 instances, one found 3 s ago with no address yet, makes that one go and records its
// name.
bool MdnsCache::make_room(const Name& type_key, const Name& key, Clock::time_point now,
                          std::vector<BrowseEvent>& events) {
  std::size_t of_type = 0;
  auto victim = instances_.end();
  for (auto it = instances_.begin(); it != instances_.end(); ++it) {
    const Instance& inst = it->second;
    if (inst.type_key != type_key) continue;
    ++of_type;
    // Names missing what a scan needs, though they had the time to get it,
    // go first, whatever they had before: a flood of them, address-less or
    // not, cannot hide a real one.
    if (misses(inst, now) && now - inst.found_at > kAddressWait &&
        (victim == instances_.end() || inst.found_at < victim->second.found_at))
      victim = it;
  }
  // The victim is picked even below the bound, but only used at it.
  if (of_type < kMaxInstancesPerType) return true;
  std::erase_if(evicted_, [&](const auto& kv) { return now - kv.second > kEvictedMemory; });
  if (victim == instances_.end() || evicted_.count(key) != 0) return false;
  // The memory is shared by all types; when full, the oldest eviction is forgotten to make space.
  if (evicted_.size() >= kMaxInstancesPerType)
    evicted_.erase(std::min_element(evicted_.begin(), evicted_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
  evicted_[victim->first] = now;
  remove(victim, events);
  return true;
}

void MdnsCache::take_pointer(const Record& r, Clock::time_point now, std::vector<BrowseEvent>& events) {
  const Name type_key = r.name.folded();
  auto b = browses_.find(type_key);
  if (b == browses_.end()) return;
  const Name key = r.target.folded();
  auto it = instances_.find(key);
  // A TTL of 0 is a goodbye: the instance goes at once, with a removed event, but only if it
  // belongs to this type.
  if (r.ttl == 0) {
    if (it != instances_.end() && it->second.type_key == type_key) remove(it, events);
    return;
  }
  // All PTRs of a type share one name, so the flush touches every other instance of the type, not
  // only the same name.
  if (r.cache_flush)
    for (auto& [k, inst] : instances_)
      if (inst.type_key == type_key && k != key) flush(inst.ptr, now);
  if (it == instances_.end()) {
    if (!make_room(type_key, key, now, events)) return;
    Instance inst;
    inst.type_key = type_key;
    inst.fullname = r.target;
    inst.found_at = now;
    it = instances_.emplace(key, std::move(inst)).first;
    events.push_back(BrowseEvent{BrowseEvent::Kind::ServiceFound, b->second.type, r.target.text(), nullptr});
  } else if (it->second.type_key != type_key) {
    return;
  }
  // Every PTR received, new or known, restarts the instance's lifetime from its TTL.
  it->second.ptr = renewed(now, r.ttl);
}

// Records of untracked names are dropped, which is why receive handles PTRs first: an instance
// created in that pass can take its SRV and TXT from the same message.
void MdnsCache::take_instance_record(const Record& r, Clock::time_point now) {
  auto it = instances_.find(r.name.folded());
  if (it == instances_.end()) return;
  Instance& inst = it->second;
  // One SRV and one TXT per instance: a new record replaces the old, with
  // or without the cache-flush bit.
  bool gained = false;
  if (is(r, RrType::SRV)) {
    // Gained means present now and absent before, so a mere renewal does not restart the asking.
    gained = !inst.srv && r.ttl != 0;
    if (r.ttl == 0) {
      // inst.host is kept on an SRV goodbye, so the host's addresses survive the next step's
      // pruning while the SRV is asked for again.
      inst.srv.reset();
    } else {
      inst.srv = Srv{r.target, r.port, renewed(now, r.ttl)};
      inst.host = r.target.folded();
    }
  } else {
    gained = !inst.txt && r.ttl != 0;
    if (r.ttl == 0) inst.txt.reset();
    else inst.txt = Txt{r.txt, renewed(now, r.ttl)};
  }
  // Dropping resolved makes try_resolve report the instance again once both records are back, even
  // if they are unchanged.
  if (!inst.srv || !inst.txt) inst.resolved.reset();
  if (gained) inst.ask = Backoff{};  // an answer came: what is still missing is asked for at once
}

void MdnsCache::take_address(const Record& r, Clock::time_point now) {
  const Name key = r.name.folded();
  // Only hosts of instances we track are kept.
  const bool wanted = std::any_of(instances_.begin(), instances_.end(),
                                  [&](const auto& kv) { return kv.second.host == key; });
  if (!wanted) return;
  const asio::ip::address addr = address_of(r);
  // Taken before the update, to tell whether this record gave the host its first live address.
  const bool had = has_address(key, now);
  Host& host = hosts_[key];
  // The first spelling seen is used for later A and AAAA questions.
  if (host.name.labels.empty()) host.name = r.name;
  auto& list = host.addresses;
  // Only addresses of the same family are flushed: an A record never flushes an AAAA.
  if (r.cache_flush)
    for (auto& a : list)
      if (a.address.is_v4() == addr.is_v4() && a.address != addr) flush(a.held, now);
  auto at = std::find_if(list.begin(), list.end(), [&](const HostAddress& h) { return h.address == addr; });
  if (r.ttl == 0) {
    if (at != list.end()) list.erase(at);
  } else if (at != list.end()) {
    at->held = renewed(now, r.ttl);
  } else {
    // Addresses replaced by a flush give up their places first.
    if (list.size() >= kMaxAddressesPerHost) std::erase_if(list, [](const HostAddress& h) { return h.held.flushed; });
    if (list.size() < kMaxAddressesPerHost) list.push_back(HostAddress{addr, renewed(now, r.ttl)});
  }
  // A host that just gained a live address restarts the asking of every instance on it.
  if (!had && has_address(key, now))
    for (auto& [k, inst] : instances_)
      if (inst.host == key) inst.ask = Backoff{};
}

std::vector<BrowseEvent> MdnsCache::receive(const Message& msg, Clock::time_point now) {
  std::vector<BrowseEvent> events;
  // Queries, and responses whose low four flag bits carry an error code, produce nothing.
  if (!msg.is_response() || (msg.flags & 0x000F) != 0) return events;
  // Pointers first, then what completes an instance, then addresses: the
  // records that complete an instance often come before its PTR.
  for (const auto& r : msg.records)
    if (r.rrclass == kClassIn && is(r, RrType::PTR)) take_pointer(r, now, events);
  for (const auto& r : msg.records)
    if (r.rrclass == kClassIn && (is(r, RrType::SRV) || is(r, RrType::TXT))) take_instance_record(r, now);
  for (const auto& r : msg.records)
    if (r.rrclass == kClassIn && (is(r, RrType::A) || is(r, RrType::AAAA))) take_address(r, now);
  return events;
}

std::vector<asio::ip::address> MdnsCache::addresses_of(const Name& host, Clock::time_point now) const {
  std::vector<asio::ip::address> out;
  auto it = hosts_.find(host.folded());
  if (it == hosts_.end()) return out;
  // Pass 0 collects IPv4 and pass 1 IPv6, each in stored order, leaving out flushed and expired
  // ones.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& a : it->second.addresses)
      if (a.held.valid(now) && a.address.is_v4() == (pass == 0)) out.push_back(a.address);
  return out;
}

bool MdnsCache::has_address(const Name& key, Clock::time_point now) const {
  auto it = hosts_.find(key);
  return it != hosts_.end() && std::any_of(it->second.addresses.begin(), it->second.addresses.end(),
                                           [&](const HostAddress& a) { return a.held.valid(now); });
}

// inst.host is the folded host of its SRV, when it has one. Records past
// their expiry count as gone before a step drops them.
bool MdnsCache::misses(const Instance& inst, Clock::time_point now) const {
  // Any one lack keeps the instance being asked for in step and makes it a candidate for eviction
  // in make_room.
  return !inst.srv || inst.srv->held.expiry <= now || !inst.txt || inst.txt->held.expiry <= now ||
         !has_address(inst.host, now);
}

void MdnsCache::try_resolve(Instance& inst, Clock::time_point now, std::vector<BrowseEvent>& events) {
  if (!inst.srv || !inst.txt) return;
  auto addresses = addresses_of(inst.srv->host, now);
  // Without an address it waits until kAddressWait after discovery, then resolves with an empty
  // list. Example: found at t with SRV and TXT at t+0.1 s and no A, it resolves at t+2.5 s; an A
  // at t+3 s changes the list and resolves it again.
  if (addresses.empty() && now < inst.found_at + kAddressWait) return;
  const std::string host = inst.srv->host.text();
  // Nothing that a listener sees changed: no event.
  if (inst.resolved && inst.resolved->host == host && inst.resolved->port == inst.srv->port &&
      inst.resolved->addresses == addresses && inst.resolved->txt == inst.txt->entries)
    return;
  // The type is still browsed, since forget removes its instances. A new object each time leaves
  // the service that listeners already hold unchanged.
  auto s = std::make_shared<ResolvedService>(ResolvedService{browses_.at(inst.type_key).type, inst.fullname.text(), host,
                                                             inst.srv->port, std::move(addresses), inst.txt->entries});
  inst.resolved = s;
  events.push_back(BrowseEvent{BrowseEvent::Kind::ServiceResolved, s->type, s->fullname, s});
}

// Order matters: expiry first, so nothing dropped is resolved or asked for; then browses, then
// instances, then host addresses. Each also lowers out.next.
MdnsCache::Step MdnsCache::step(Clock::time_point now) {
  Step out;

  // What has expired goes first.
  for (auto it = instances_.begin(); it != instances_.end();) {
    // Taken before remove can erase the current entry.
    auto next = std::next(it);
    Instance& inst = it->second;
    // The PTR's end ends the instance; an expired SRV or TXT only drops that record.
    if (inst.ptr.expiry <= now) {
      remove(it, out.events);
    } else {
      if (inst.srv && inst.srv->held.expiry <= now) inst.srv.reset();
      if (inst.txt && inst.txt->held.expiry <= now) inst.txt.reset();
      if (!inst.srv || !inst.txt) inst.resolved.reset();
    }
    it = next;
  }
  std::set<Name> used;
  for (const auto& [key, inst] : instances_) used.insert(inst.host);
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    auto& list = it->second.addresses;
    std::erase_if(list, [&](const HostAddress& h) { return h.held.expiry <= now; });
    // A host goes when it has no addresses left or no instance names it.
    if (list.empty() || used.count(it->first) == 0) it = hosts_.erase(it);
    else ++it;
  }

  // One question per folded name and type per step, whichever phase asks first.
  std::set<std::pair<Name, RrType>> asked;
  auto ask = [&](const Name& name, RrType type) {
    if (asked.emplace(name.folded(), type).second) out.questions.push_back(Question{name, type});
  };
  // A record past one of its refresh points is asked for once, however many it passed.
  auto refresh = [&](Held& held, const Name& name, RrType type) {
    if (held.refresh_due() > now) return;
    ask(name, type);
    while (held.refresh_due() <= now) ++held.refreshes;
  };

  // The next moment something is due.
  auto& next = out.next;
  auto until = [&](Clock::time_point t) { next = std::min(next, t); };
  for (auto& [key, b] : browses_) {
    // The PTR query goes out at 0, 1, 3, 7, 15 ... seconds after browse.
    if (now >= b.query.next) {
      ask(b.name, RrType::PTR);
      b.query.advance(now);
    }
    until(b.query.next);
  }
  auto held_until = [&](const Held& h) {
    until(h.expiry);
    until(h.refresh_due());
  };
  for (auto& [key, inst] : instances_) {
    try_resolve(inst, now, out.events);
    refresh(inst.ptr, browses_.at(inst.type_key).name, RrType::PTR);
    if (inst.srv) refresh(inst.srv->held, inst.fullname, RrType::SRV);
    if (inst.txt) refresh(inst.txt->held, inst.fullname, RrType::TXT);
    held_until(inst.ptr);
    if (inst.srv) held_until(inst.srv->held);
    if (inst.txt) held_until(inst.txt->held);
    // Complete: the back-off resets, so a later loss is asked for at once.
    if (!misses(inst, now)) {
      inst.ask = Backoff{};
      continue;
    }
    if (now >= inst.ask.next) {
      if (!inst.srv) ask(inst.fullname, RrType::SRV);
      if (!inst.txt) ask(inst.fullname, RrType::TXT);
      // Address questions only once an SRV names the host, using the SRV's spelling.
      if (inst.srv && !has_address(inst.host, now)) {
        ask(inst.srv->host, RrType::A);
        ask(inst.srv->host, RrType::AAAA);
      }
      inst.ask.advance(now);
    }
    until(inst.ask.next);
    // Wakes the next step when an instance without an address may resolve.
    if (!inst.resolved && inst.srv && inst.txt && now < inst.found_at + kAddressWait)
      until(inst.found_at + kAddressWait);
  }
  for (auto& [key, host] : hosts_)
    for (auto& a : host.addresses) {
      // Refreshes use the host name as first received and the family of each address.
      refresh(a.held, host.name, a.address.is_v4() ? RrType::A : RrType::AAAA);
      held_until(a.held);
    }
  return out;
}

}  // namespace rdz::mdns
