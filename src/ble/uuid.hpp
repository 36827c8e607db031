#pragma once
// UUID texts. Every UUID is kept as its lower-case hyphenated text.
#include <cstdint>
#include <string>
#include <string_view>

namespace rdz::ble {

// Accepts the hyphenated form, 32 digits, the braced form and the
// "urn:uuid:" form, digits in either case. Throws rdz::Error otherwise.
std::string parse_uuid(std::string_view text);

// 0000xxxx-0000-1000-8000-00805f9b34fb.
std::string bluetooth_uuid(std::uint16_t short_id);

}  // namespace rdz::ble
