// Fuzz branch: the mDNS message reader on arbitrary datagrams, and the
// browser's cache on whatever it reads. The reader either returns a message
// or throws rdz::Error, and never reads outside the input; the cache stays
// within its bound and never asks to be stepped again at once (a timer that
// would spin).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "utils/mdns_cache.hpp"
#include "utils/mdns_wire.hpp"

void fuzz_mdns_message(std::span<const std::uint8_t> data) {
  using namespace rdz::mdns;
  Message m;
  try {
    m = parse_message(data);
  } catch (const rdz::Error&) {
    return;
  }
  for (const auto& r : m.records)
    if (r.name.wire_size() > kMaxNameLength || r.target.wire_size() > kMaxNameLength)
      __builtin_trap();  // names are bounded

  MdnsCache cache(1);
  const auto t0 = MdnsCache::Clock::time_point{} + std::chrono::hours(1);
  cache.browse("_cap._tcp.local.", t0);
  cache.browse("_velmora-eeg._tcp.local.", t0);
  cache.receive(m, t0);
  for (auto at : {std::chrono::seconds(0), std::chrono::seconds(2), std::chrono::seconds(100)}) {
    const auto now = t0 + at;
    cache.receive(m, now);
    const auto step = cache.step(now);
    if (step.next <= now || cache.instance_count() > 2 * kMaxInstancesPerType) __builtin_trap();
  }
}
