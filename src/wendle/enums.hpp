#pragma once
// The cap's enums as native types; each stored value equals its wire value.
// Members are listed in src/python/enum_tables.json (the Python classes).
#include <cstdint>

namespace rdz::wendle {

enum class EegSampleRate : std::uint8_t {};
enum class EegSignalGain : std::uint8_t {};
enum class EegSignalSource : std::uint8_t {};
enum class ImuSampleRate : std::uint8_t {};
enum class WiFiSecurity : std::uint8_t {};
enum class LeadOffChip : std::uint8_t {};
enum class LeadOffFreq : std::uint8_t {};
enum class LeadOffCurrent : std::uint8_t {};

template <class E>
constexpr std::uint8_t value_of(E e) noexcept {
  return static_cast<std::uint8_t>(e);
}

}  // namespace rdz::wendle
