#pragma once
// Peripheral ids: six address bytes, written "AA:BB:CC:DD:EE:FF".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rdz::ble {

using Address = std::array<std::uint8_t, 6>;

// Six ':'-separated hexadecimal fields, each an optional '+' and one or more
// digits not above 0xFF. Throws rdz::Error quoting the text otherwise.
Address parse_bd_addr(std::string_view text);

// Two upper-case hexadecimal digits per byte, joined by ':'.
std::string format_peripheral_id(const Address& addr);

// The BlueZ object path element of a device: "dev_AA_BB_CC_DD_EE_FF".
std::string device_path_element(const Address& addr);

}  // namespace rdz::ble

// Releases a NUL-terminated string allocated by the module; null is ignored.
extern "C" void free_string(char* s);
