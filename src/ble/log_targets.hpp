/*
 * Names of the log targets under which the BLE library and core records are filed.
 */
#pragma once
#include <string_view>

namespace rdz::ble {
inline constexpr std::string_view kLibTarget = "ra_duvuvi_zaz::ble::lib";
inline constexpr std::string_view kCoreTarget = "ra_duvuvi_zaz::ble::core";
}  // namespace rdz::ble
