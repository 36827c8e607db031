// Fuzz branch: the mDNS message reader on arbitrary datagrams. It either
// returns a message or throws rdz::Error, and never reads outside the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "utils/mdns_wire.hpp"

void fuzz_mdns_message(std::span<const std::uint8_t> data) {
  try {
    const auto m = rdz::mdns::parse_message(data);
    for (const auto& r : m.records)
      if (r.name.wire_size() > rdz::mdns::kMaxNameLength || r.target.wire_size() > rdz::mdns::kMaxNameLength)
        __builtin_trap();  // names are bounded
  } catch (const rdz::Error&) {
  }
}
