#pragma once
// Firmware-upgrade state of the hand, with its text form for "DFU state: " lines.
#include <cstdint>
#include <string_view>

namespace rdz::proto::orvex {

enum class DfuState : std::uint8_t { Idle = 0, Starting = 1, Started = 2, Transfer = 3, Completed = 4, Aborted = 5 };

inline std::string_view dfu_state_text(DfuState s) {
  static constexpr std::string_view names[] = {"Idle", "Starting", "Started", "Transfer", "Completed", "Aborted"};
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(names) ? names[i] : std::string_view("?");
}

}  // namespace rdz::proto::orvex
