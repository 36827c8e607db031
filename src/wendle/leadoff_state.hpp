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
// No check, no awaited reply (request ids are 32-bit).
inline constexpr std::uint64_t kNoCheck = ~std::uint64_t{0};

// Where the current check stands. A start's check waits for the cap's reply
// to its request: what the cap sent before that reply belongs to the check
// before. Data before any start are measured, as a cap may stream them.
enum class CheckPhase : std::uint8_t { Running, AwaitingReply, Ended };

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
  // Every start and stop begins a new check; results carry its number.
  std::uint64_t check = 0;
  CheckPhase phase = CheckPhase::Running;
  // Written under the mutex, read without it: the reply id the dispatch
  // looks for (kNoCheck unless AwaitingReply), and the check whose results
  // may still be delivered (kNoCheck unless Running).
  std::atomic<std::uint64_t> awaited_reply{kNoCheck};
  std::atomic<std::uint64_t> live_check{0};
};

LeadOffState& leadoff_state();

}  // namespace rdz::wendle::detail
