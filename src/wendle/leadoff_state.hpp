#pragma once
// The state behind leadoff.hpp, shared by its control side and the
// processing (kept apart so code that only controls links without the schema).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/process_mutex.hpp"
#include "wendle/buffers.hpp"
#include "wendle/leadoff.hpp"
#include "wendle/ring.hpp"

namespace rdz::wendle::detail {

inline constexpr std::uint8_t kChannelsPerChip = 8;
inline constexpr std::uint32_t kLeadOffGainCode = 1;
// No check.
inline constexpr std::uint64_t kNoCheck = ~std::uint64_t{0};
// No reply awaited (a start's two ids are never both 2^32 - 1).
inline constexpr std::uint64_t kNoReply = ~std::uint64_t{0};

// Where the current check stands. A started check takes the cap's blocks
// from where its request went out; a cap known to reply to a start has the
// blocks up to its reply counted as the check before's, for a while.
// Data before any start are measured, as a cap may stream them.
enum class CheckPhase : std::uint8_t {
  Running,        // blocks are measured
  AwaitingStart,  // the start's request has not yet gone out: blocks are the check before's
  AwaitingReply,  // it went out to a cap that replies: blocks are held, not measured
  Ended,          // stopped: nothing more is taken
};

struct LeadOffState {
  base::ProcessMutex mutex{base::LockRank::LeadOff};
  std::uint8_t chip = 1;       // LeadOffChip Chip1
  std::uint8_t freq = 3;       // LeadOffFreq Ac31p2hz
  std::uint8_t current = 1;    // LeadOffCurrent Cur6nA
  bool loop_check = false;
  std::uint64_t restart_discards = 1;
  std::array<Ring<EegPacket>, kChipCount> buffers;
  std::size_t result_blocks = leadoff_result_blocks(data_handler::kDefaultBankRate);
  std::array<float, kImpedanceChannels> impedances{};
  LeadOffCallbackHandle callback;
  // Every start and stop begins a new check; results carry its number.
  std::uint64_t check = 0;
  CheckPhase phase = CheckPhase::Running;
  // Where the start's request went out (none: a stop, or no start yet), and
  // the last connection a cap replied to a start on.
  std::shared_ptr<const StartSite> site;
  std::uint64_t replying_connection = 0;
  // Written under the mutex, read without it: the two ids of the start whose
  // reply the dispatch looks for (first << 32 | second, or kNoReply), and the
  // check whose results may still be delivered (kNoCheck unless Running).
  std::atomic<std::uint64_t> awaited_reply{kNoReply};
  std::atomic<std::uint64_t> live_check{0};
  // Written without the mutex: the newest check whose request has gone out,
  // as where it went out is reached (check << 1 | 1), or that will never go
  // out (check << 1); and the newest check whose wait for a reply is over.
  // Only ever raised.
  std::atomic<std::uint64_t> boundary{0};
  std::atomic<std::uint64_t> overdue{0};
};

inline void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) noexcept {
  std::uint64_t seen = value.load(std::memory_order_relaxed);
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least, std::memory_order_release)) {
  }
}

LeadOffState& leadoff_state();

// Under the mutex: the check begins (measures from the next block).
void run_check(LeadOffState& s);

}  // namespace rdz::wendle::detail
