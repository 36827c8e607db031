#pragma once
// Texts the layer makes of peripheral values.
#include <cstdint>
#include <string>
#include <vector>

#include "ble/records.hpp"

namespace rdz::ble {

// UTF-8 with each invalid sequence replaced by U+FFFD; nothing trimmed.
std::string utf8_lossy(const std::vector<std::uint8_t>& bytes);

// A text between double quotes, quotes, backslashes and control characters
// escaped: "a\"b".
std::string debug_string(const std::string& s);

// BLEDeviceInfo { manufacturer: "..", model: "..", ... }
std::string debug_form(const BLEDeviceInfo& info);

}  // namespace rdz::ble
