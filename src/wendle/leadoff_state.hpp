#pragma once
// The state behind leadoff.hpp, shared by its control side and the
// processing (kept apart so code that only controls links without the schema).
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "base/process_mutex.hpp"
#include "wendle/buffers.hpp"
#include "wendle/leadoff.hpp"
#include "wendle/ring.hpp"

namespace rdz::wendle::detail {

inline constexpr std::uint8_t kChannelsPerChip = 8;
inline constexpr std::uint32_t kLeadOffGainCode = 1;

struct LeadOffState {
  base::ProcessMutex mutex{base::LockRank::LeadOff};
  std::uint8_t chip = 1;       // LeadOffChip Chip1
  std::uint8_t freq = 3;       // LeadOffFreq Ac31p2hz
  std::uint8_t current = 1;    // LeadOffCurrent Cur6nA
  bool loop_check = false;
  std::uint64_t restart_discards = 1;
  std::array<Ring<EegPacket>, kChipCount> buffers;
  std::array<float, kImpedanceChannels> impedances{};
  LeadOffCallbackHandle callback;
};

LeadOffState& leadoff_state();

}  // namespace rdz::wendle::detail
