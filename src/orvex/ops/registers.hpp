#pragma once
// Register addresses of the two hand maps, as the operations address them.
// Every address comes from the generated map (src/python/enum_tables.json);
// the names below only say which member a block starts at.
#include <cstddef>
#include <cstdint>

#include "orvex/ops/register_map.hpp"

namespace rdz::orvex::ops {

namespace v1 {
// Touch sensors (V1Touch), five fingers from the thumb.
inline constexpr std::uint16_t kTouchStatus = kGetThumbNormalForce1;  // 69 input registers
inline constexpr std::uint16_t kTouchReset = kSetThumbReset;
inline constexpr std::uint16_t kTouchCalibration = kSetThumbCalibration;
inline constexpr std::uint16_t kTouchEnabled = kSetTouchEnabledThumb;
inline constexpr std::uint16_t kTouchFwVersion = kGetTouchFwVersion;  // 5 texts of 10 registers
inline constexpr std::uint16_t kTouchRawData = kGetTouchRawDataThumb;  // 94 input registers
// Factory blocks of six, back to back: PwmSmall, PwmNormal, PwmFull, and the same
// for the stall currents.
}  // namespace v1

namespace v2 {
// Protection current of a finger: this plus its FingerId value (930-935).
inline constexpr std::uint16_t kProtectCurrentBase = kThumbFlexCurrent - 1;
}  // namespace v2

// One row of an action sequence passes through kActionData at a time.
inline constexpr std::size_t kActionRow = 20;
// Six registers per finger block.
inline constexpr std::size_t kFingers = 6;

}  // namespace rdz::orvex::ops
