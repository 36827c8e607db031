#pragma once
// Register addresses of the two hand maps, as the operations address them.
#include <cstdint>

namespace rdz::orvex::ops {

namespace v1 {
inline constexpr std::uint16_t kSkuType = 901;
inline constexpr std::uint16_t kSlaveId = 1000;
inline constexpr std::uint16_t kBaudrate = 1001;
inline constexpr std::uint16_t kForce = 1002;
inline constexpr std::uint16_t kPosition = 1010;
inline constexpr std::uint16_t kSpeed = 1016;
inline constexpr std::uint16_t kLed = 1022;
inline constexpr std::uint16_t kTurbo = 1030;
inline constexpr std::uint16_t kTurboInterval = 1031;  // duration in the word after it
inline constexpr std::uint16_t kAutoCalibration = 1033;
inline constexpr std::uint16_t kManualCalibration = 1034;
inline constexpr std::uint16_t kGetVoltage = 2024;
// Factory blocks of six, back to back from 936.
inline constexpr std::uint16_t kStallDuration = 936;
inline constexpr std::uint16_t kPwmSmall = 942;           // Normal 948, Full 954
inline constexpr std::uint16_t kStallCurrentSmall = 960;  // Normal 966, Full 972
// Touch sensors (V1Touch), five fingers from the thumb.
inline constexpr std::uint16_t kTouchStatus = 4000;  // 69 input registers
inline constexpr std::uint16_t kTouchReset = 4100;
inline constexpr std::uint16_t kTouchCalibration = 4105;
inline constexpr std::uint16_t kTouchEnabled = 4110;
inline constexpr std::uint16_t kTouchFwVersion = 4200;  // 5 texts of 10 registers
inline constexpr std::uint16_t kTouchRawData = 4300;    // 94 input registers
}  // namespace v1

namespace v2 {
inline constexpr std::uint16_t kPositionAndTime = 1010;
inline constexpr std::uint16_t kPositionAndTimeSingle = 1052;
inline constexpr std::uint16_t kPositionAndSpeed = 1022;
inline constexpr std::uint16_t kSpeed = 1034;
inline constexpr std::uint16_t kPositionAndSpeedSingle = 1055;
inline constexpr std::uint16_t kSpeedSingle = 1058;
inline constexpr std::uint16_t kLed = 1064;
inline constexpr std::uint16_t kTurbo = 1065;
inline constexpr std::uint16_t kTurboInterval = 1066;  // duration in 1067, which has no member
inline constexpr std::uint16_t kAutoCalibration = 1068;
inline constexpr std::uint16_t kManualCalibration = 1069;
inline constexpr std::uint16_t kPositionByPercent = 1070;
inline constexpr std::uint16_t kResetGesture = 902;
inline constexpr std::uint16_t kResetSettings = 903;
// Protection current of a finger: this plus its FingerId value (930-935).
inline constexpr std::uint16_t kProtectCurrentBase = 929;
inline constexpr std::uint16_t kThumbAuxLockCurrent = 936;
inline constexpr std::uint16_t kUnitMode = 937;
// Limit setters take (finger index, value) pairs; getters read a block of six.
inline constexpr std::uint16_t kFingerMinPosition = 938;
inline constexpr std::uint16_t kFingerMaxPosition = 940;
inline constexpr std::uint16_t kFingerMaxSpeed = 942;
inline constexpr std::uint16_t kFingerMaxCurrent = 944;
inline constexpr std::uint16_t kFingerMinPositionRead = 946;
inline constexpr std::uint16_t kFingerMaxPositionRead = 952;
inline constexpr std::uint16_t kFingerMaxSpeedRead = 958;
inline constexpr std::uint16_t kFingerMaxCurrentRead = 964;
inline constexpr std::uint16_t kCurrent = 1040;
inline constexpr std::uint16_t kPwm = 1046;
inline constexpr std::uint16_t kCurrentSingle = 1060;
inline constexpr std::uint16_t kPwmSingle = 1062;
}  // namespace v2

// The same on both maps.
inline constexpr std::uint16_t kGetNowPosition = 2000;
inline constexpr std::uint16_t kGetNowSpeed = 2006;
inline constexpr std::uint16_t kGetNowCurrent = 2012;
inline constexpr std::uint16_t kGetMotorState = 2018;
inline constexpr std::uint16_t kGetButtonStatus = 2025;
inline constexpr std::uint16_t kGetFwVersion = 3000;
inline constexpr std::uint16_t kGetSn = 3010;
inline constexpr std::uint16_t kEnterOta = 900;  // one-shot: the hand leaves for its upgrade mode
inline constexpr std::uint16_t kSkuType = 901;
inline constexpr std::uint16_t kSetReboot = 1009;  // one-shot: the hand restarts
inline constexpr std::uint16_t kSetFactoryKey = 910;  // ten registers
inline constexpr std::uint16_t kSetSn = 920;          // ten registers
inline constexpr std::uint16_t kActionCmd = 1098;
inline constexpr std::uint16_t kActionNum = 1099;
inline constexpr std::uint16_t kActionData = 1100;  // one row of 20 at a time
inline constexpr std::size_t kActionRow = 20;

// Six registers per finger block.
inline constexpr std::size_t kFingers = 6;

}  // namespace rdz::orvex::ops
