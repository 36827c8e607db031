/*
 * Tells hand adapters from other ports: only USB ports whose vendor and product ids match an entry
 * of kHandAdapters.
 */
#include "orvex/adapters.hpp"

namespace rdz::orvex {

bool is_hand_adapter(const serial::PortRecord& port) {
  if (port.kind != serial::PortKind::Usb) return false;
  for (const auto& id : kHandAdapters)
    if (port.vendor_id == id.vendor && port.product_id == id.product) return true;
  return false;
}

}  // namespace rdz::orvex
