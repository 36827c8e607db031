/*
 * Each enum gets an EnumTraits specialization from RDZ_ORVEX_ENUM, holding its name and members in
 * declaration order. name_of, has_member and from_u8 all scan that list, so a member left out of
 * its RDZ_ORVEX_ENUM line prints as "Unknown" and is refused on read. from_register narrows a
 * register to its low byte before that check, and to_u8 turns a member back into its register
 * byte. baud_rate maps a Baudrate code to bit/s, and motor_state_from_code clamps a code instead
 * of refusing it.
 */
#pragma once
// The hand's closed value sets. A member is what the hand keeps in its 16-bit
// registers (always below 16). Values read from a hand go through from_u8(),
// which refuses a value no member has.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace rdz::orvex {

// clang-format off
enum class OrvexFirmwareType : std::uint8_t { RS485Protobuf = 0, V1Standard = 1, V1Touch = 2, V2Standard = 3 };
// Members are codes, not rates, and their order is not ascending: code 3 is 460800 bit/s while
// code 2 is 19200; baud_rate does the mapping.
enum class Baudrate : std::uint8_t { Baud115200 = 0, Baud57600 = 1, Baud19200 = 2, Baud460800 = 3 };
// Eleven codes, 0 to 10, each naming a CAN rate; nothing here converts them to numbers.
enum class BaudrateCAN : std::uint8_t {
  Baud100Kbps = 0, Baud125Kbps = 1, Baud200Kbps = 2, Baud250Kbps = 3, Baud400Kbps = 4, Baud500Kbps = 5,
  Baud800Kbps = 6, Baud1Mbps = 7, Baud2Mbps = 8, Baud4Mbps = 9, Baud5Mbps = 10,
};
// Codes 8 to 10 have no member, so from_u8<OrvexError>(9) throws Panic while 11 reads as
// SystemIsBusy.
enum class OrvexError : std::uint8_t {
  None = 0, Unknown = 1, InvalidParams = 2, InvalidData = 3, ParseFailed = 4, AllocFailed = 5,
  ReadFailed = 6, OperationFailed = 7, SystemIsBusy = 11,
};
// SKU codes start at 1, so a register reading 0 has no member and fails from_u8.
enum class SkuType : std::uint8_t { MediumRight = 1, MediumLeft = 2, SmallRight = 3, SmallLeft = 4 };
// Finger ids start at 1, and Thumb through Pinky follow in the order the block reads and writes
// use.
enum class FingerId : std::uint8_t { Thumb = 1, ThumbAux = 2, Index = 3, Middle = 4, Ring = 5, Pinky = 6 };
enum class FingerUnitMode : std::uint8_t { Normalized = 0, Physical = 1 };
enum class MotorState : std::uint8_t { Idle = 0, Running = 1, Stall = 2, Turbo = 3 };
enum class LedMode : std::uint8_t { None = 0, Shutdown = 1, Keep = 2, Blink = 3, OneShot = 4, Blink0_5Hz = 5, Blink2Hz = 6 };
enum class LedColor : std::uint8_t { Unchanged = 0, R = 1, G = 2, RG = 3, B = 4, RB = 5, GB = 6, RGB = 7 };
// Levels run 1 to 3; factory.cpp's level_block subtracts 1 from the level to place Small at the
// base block.
enum class ForceLevel : std::uint8_t { Small = 1, Normal = 2, Full = 3 };
enum class PressState : std::uint8_t { None = 0, Down = 1, Up = 2 };
// Codes 7 to 9 are unused: default gestures are 1 to 6 and custom ones 10 to 15.
enum class ActionSequenceId : std::uint8_t {
  DefaultGestureOpen = 1, DefaultGestureFist = 2, DefaultGesturePinchTwo = 3, DefaultGesturePinchThree = 4,
  DefaultGesturePinchSide = 5, DefaultGesturePoint = 6, CustomGesture1 = 10, CustomGesture2 = 11,
  CustomGesture3 = 12, CustomGesture4 = 13, CustomGesture5 = 14, CustomGesture6 = 15,
};
enum class ActionCmd : std::uint8_t { SetStart = 1, SetFinish = 2, ReadStart = 3, ReadFinish = 4, Save = 5, Run = 6 };
enum class ActionStatus : std::uint8_t { Idle = 0, Running = 1, Completed = 2, Error = 3 };
// The states run in upgrade order, and Completed and Aborted are the two ends a transfer can
// record.
enum class DfuState : std::uint8_t { Idle = 0, Starting = 1, Started = 2, Transfer = 3, Completed = 4, Aborted = 5 };

// Name and members of each enum (class-attribute order).
template <class E>
struct EnumTraits;

// N must equal the number of members listed, because it sizes the std::array, and more
// initializers than N fail to compile.
#define RDZ_ORVEX_ENUM(E, N, ...)                                             \
  template <>                                                                 \
  struct EnumTraits<E> {                                                      \
    static constexpr std::string_view name = #E;                              \
    static constexpr std::array<std::pair<E, std::string_view>, N> members{{__VA_ARGS__}}; \
  };
// The member is stringized, so its text is exactly the identifier, such as "Baud115200".
#define RDZ_M(E, m) std::pair<E, std::string_view>{E::m, #m}

// Each list repeats its enum's members in declaration order; name_of returns the first pair whose
// value matches.
RDZ_ORVEX_ENUM(OrvexFirmwareType, 4, RDZ_M(OrvexFirmwareType, RS485Protobuf), RDZ_M(OrvexFirmwareType, V1Standard),
               RDZ_M(OrvexFirmwareType, V1Touch), RDZ_M(OrvexFirmwareType, V2Standard))
RDZ_ORVEX_ENUM(Baudrate, 4, RDZ_M(Baudrate, Baud115200), RDZ_M(Baudrate, Baud57600), RDZ_M(Baudrate, Baud19200),
               RDZ_M(Baudrate, Baud460800))
RDZ_ORVEX_ENUM(BaudrateCAN, 11, RDZ_M(BaudrateCAN, Baud100Kbps), RDZ_M(BaudrateCAN, Baud125Kbps),
               RDZ_M(BaudrateCAN, Baud200Kbps), RDZ_M(BaudrateCAN, Baud250Kbps), RDZ_M(BaudrateCAN, Baud400Kbps),
               RDZ_M(BaudrateCAN, Baud500Kbps), RDZ_M(BaudrateCAN, Baud800Kbps), RDZ_M(BaudrateCAN, Baud1Mbps),
               RDZ_M(BaudrateCAN, Baud2Mbps), RDZ_M(BaudrateCAN, Baud4Mbps), RDZ_M(BaudrateCAN, Baud5Mbps))
RDZ_ORVEX_ENUM(OrvexError, 9, RDZ_M(OrvexError, None), RDZ_M(OrvexError, Unknown), RDZ_M(OrvexError, InvalidParams),
               RDZ_M(OrvexError, InvalidData), RDZ_M(OrvexError, ParseFailed), RDZ_M(OrvexError, AllocFailed),
               RDZ_M(OrvexError, ReadFailed), RDZ_M(OrvexError, OperationFailed), RDZ_M(OrvexError, SystemIsBusy))
RDZ_ORVEX_ENUM(SkuType, 4, RDZ_M(SkuType, MediumRight), RDZ_M(SkuType, MediumLeft), RDZ_M(SkuType, SmallRight),
               RDZ_M(SkuType, SmallLeft))
RDZ_ORVEX_ENUM(FingerId, 6, RDZ_M(FingerId, Thumb), RDZ_M(FingerId, ThumbAux), RDZ_M(FingerId, Index),
               RDZ_M(FingerId, Middle), RDZ_M(FingerId, Ring), RDZ_M(FingerId, Pinky))
RDZ_ORVEX_ENUM(FingerUnitMode, 2, RDZ_M(FingerUnitMode, Normalized), RDZ_M(FingerUnitMode, Physical))
RDZ_ORVEX_ENUM(MotorState, 4, RDZ_M(MotorState, Idle), RDZ_M(MotorState, Running), RDZ_M(MotorState, Stall),
               RDZ_M(MotorState, Turbo))
RDZ_ORVEX_ENUM(LedMode, 7, RDZ_M(LedMode, None), RDZ_M(LedMode, Shutdown), RDZ_M(LedMode, Keep),
               RDZ_M(LedMode, Blink), RDZ_M(LedMode, OneShot), RDZ_M(LedMode, Blink0_5Hz), RDZ_M(LedMode, Blink2Hz))
RDZ_ORVEX_ENUM(LedColor, 8, RDZ_M(LedColor, Unchanged), RDZ_M(LedColor, R), RDZ_M(LedColor, G),
               RDZ_M(LedColor, RG), RDZ_M(LedColor, B), RDZ_M(LedColor, RB), RDZ_M(LedColor, GB),
               RDZ_M(LedColor, RGB))
RDZ_ORVEX_ENUM(ForceLevel, 3, RDZ_M(ForceLevel, Small), RDZ_M(ForceLevel, Normal), RDZ_M(ForceLevel, Full))
RDZ_ORVEX_ENUM(PressState, 3, RDZ_M(PressState, None), RDZ_M(PressState, Down), RDZ_M(PressState, Up))
RDZ_ORVEX_ENUM(ActionSequenceId, 12, RDZ_M(ActionSequenceId, DefaultGestureOpen),
               RDZ_M(ActionSequenceId, DefaultGestureFist), RDZ_M(ActionSequenceId, DefaultGesturePinchTwo),
               RDZ_M(ActionSequenceId, DefaultGesturePinchThree), RDZ_M(ActionSequenceId, DefaultGesturePinchSide),
               RDZ_M(ActionSequenceId, DefaultGesturePoint), RDZ_M(ActionSequenceId, CustomGesture1),
               RDZ_M(ActionSequenceId, CustomGesture2), RDZ_M(ActionSequenceId, CustomGesture3),
               RDZ_M(ActionSequenceId, CustomGesture4), RDZ_M(ActionSequenceId, CustomGesture5),
               RDZ_M(ActionSequenceId, CustomGesture6))
RDZ_ORVEX_ENUM(ActionCmd, 6, RDZ_M(ActionCmd, SetStart), RDZ_M(ActionCmd, SetFinish), RDZ_M(ActionCmd, ReadStart),
               RDZ_M(ActionCmd, ReadFinish), RDZ_M(ActionCmd, Save), RDZ_M(ActionCmd, Run))
RDZ_ORVEX_ENUM(ActionStatus, 4, RDZ_M(ActionStatus, Idle), RDZ_M(ActionStatus, Running),
               RDZ_M(ActionStatus, Completed), RDZ_M(ActionStatus, Error))
RDZ_ORVEX_ENUM(DfuState, 6, RDZ_M(DfuState, Idle), RDZ_M(DfuState, Starting), RDZ_M(DfuState, Started),
               RDZ_M(DfuState, Transfer), RDZ_M(DfuState, Completed), RDZ_M(DfuState, Aborted))

#undef RDZ_M
#undef RDZ_ORVEX_ENUM
// clang-format on

// The member name ("Baud115200"): the form log lines and descriptions use.
template <class E>
constexpr std::string_view name_of(E value) {
  // This is a linear scan over at most a dozen pairs; a value cast in from an unchecked integer
  // matches no pair.
  for (const auto& [m, n] : EnumTraits<E>::members)
    if (m == value) return n;
  return "Unknown";
}

// The comparison is done on the underlying byte: has_member<OrvexError>(9) is false and
// has_member<OrvexError>(11) is true.
template <class E>
constexpr bool has_member(std::uint8_t value) {
  for (const auto& [m, n] : EnumTraits<E>::members)
    if (static_cast<std::uint8_t>(m) == value) return true;
  return false;
}

// The member with this value; a value no member has is a broken invariant.
template <class E>
E from_u8(std::uint8_t value) {
  // A missing member throws Panic rather than Error, and the message names only the enum, not the
  // value.
  if (!has_member<E>(value))
    throw rdz::Panic("Invalid value for enum " + std::string(EnumTraits<E>::name));
  return static_cast<E>(value);
}

// A single-value register: only its low 8 bits count.
template <class E>
E from_register(std::uint16_t value) {
  // The high byte is dropped before the check: 0x0102 becomes 2, which reads as PressState::Down,
  // and 0x0100 reads as None.
  return from_u8<E>(static_cast<std::uint8_t>(value & 0xFF));
}

// This is the write-side counterpart of from_u8: set_force_level sends to_u8(ForceLevel::Full),
// which is 3.
template <class E>
constexpr std::uint8_t to_u8(E value) {
  return static_cast<std::uint8_t>(value);
}

// The line rate in bit/s.
constexpr std::uint32_t baud_rate(Baudrate b) {
  // The switch has one case per Baudrate member, so a valid code never reaches the fallback.
  switch (b) {
    case Baudrate::Baud115200: return 115200;
    case Baudrate::Baud57600: return 57600;
    case Baudrate::Baud19200: return 19200;
    case Baudrate::Baud460800: return 460800;
  }
  // This fallback is reached only by a value cast outside codes 0 to 3.
  return 115200;
}

// Hand motor-state codes: anything above Turbo reads as Turbo.
constexpr MotorState motor_state_from_code(std::uint8_t code) {
  // Unlike from_u8, this never throws: code 2 gives Stall, and 3, 7 or 255 give Turbo.
  return static_cast<MotorState>(code < 3 ? code : 3);
}

}  // namespace rdz::orvex
