#pragma once
// Log targets of the firmware upgrade.
namespace rdz::orvex::dfu {
inline constexpr const char* kOtaTarget = "ra_duvuvi_zaz::orvex::device_ota";
}
