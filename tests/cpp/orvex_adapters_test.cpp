#include <gtest/gtest.h>

#include <cstdint>

#include "orvex/adapters.hpp"

using rdz::serial::PortKind;
using rdz::serial::PortRecord;

namespace {
PortRecord port(const char* name, PortKind kind, std::uint16_t vendor, std::uint16_t product) {
  PortRecord p;
  p.port_name = name;
  p.kind = kind;
  p.vendor_id = vendor;
  p.product_id = product;
  return p;
}
}  // namespace

// Kept: USB ports with one of the three adapter id pairs. Dropped: a known
// vendor with another product, a known product with another vendor, the ids
// swapped, and the right ids on a port that is not USB.
TEST(HandAdapters, OnlyUsbPortsWithAnAdapterIdPair) {
  struct Case {
    PortRecord port;
    bool kept;
  };
  const Case cases[] = {
      {port("/dev/ttyUSB0", PortKind::Usb, 0x0403, 0x6001), true},
      {port("/dev/ttyUSB1", PortKind::Usb, 0x0403, 0x6015), true},
      {port("/dev/ttyUSB2", PortKind::Usb, 0x067B, 0x2303), true},
      {port("/dev/ttyUSB3", PortKind::Usb, 0x0403, 0x2303), false},
      {port("/dev/ttyUSB4", PortKind::Usb, 0x067B, 0x6001), false},
      {port("/dev/ttyUSB5", PortKind::Usb, 0x6001, 0x0403), false},
      {port("/dev/ttyS0", PortKind::Pci, 0x0403, 0x6001), false},
      {port("/dev/rfcomm0", PortKind::Bluetooth, 0x0403, 0x6015), false},
      {port("/dev/ttyX", PortKind::Unknown, 0x067B, 0x2303), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rdz::orvex::is_hand_adapter(c.port), c.kept) << c.port.port_name;
}
