// The mDNS message reader on arbitrary datagrams: it either returns a message
// or throws rdz::Error, and never reads outside the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "utils/mdns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto m = rdz::mdns::parse_message(std::span<const std::uint8_t>(data, size));
    for (const auto& r : m.records)
      if (r.name.size() > 1024 || r.target.size() > 1024) __builtin_trap();  // names are bounded
  } catch (const rdz::Error&) {
  }
  return 0;
}
