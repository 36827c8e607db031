#pragma once
// The USB serial adapters hands are shipped with: the ports list_available_ports
// keeps.
#include <cstdint>

#include "serial/ports.hpp"

namespace rdz::orvex {

struct AdapterId {
  std::uint16_t vendor;
  std::uint16_t product;
};
inline constexpr AdapterId kHandAdapters[] = {{0x0403, 0x6001}, {0x0403, 0x6015}, {0x067B, 0x2303}};

// A USB port whose vendor and product ids are one of kHandAdapters.
bool is_hand_adapter(const serial::PortRecord& port);

}  // namespace rdz::orvex
