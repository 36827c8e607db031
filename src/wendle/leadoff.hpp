#pragma once
// Lead-off impedance: per-chip buffers of lead-off blocks, the check's
// settings and the impedances of the 32 electrodes, all behind one mutex.
//
// The processing holds that mutex, and inside it the filter-bank locks, while
// it buffers, filters and advances the loop; it releases every lock before it
// calls the impedance-data callback and the lead-off callback with a snapshot
// of the result. Callers from Python threads give up the interpreter lock
// while they wait for the mutex (lock_blocking).
#include <array>
#include <cstdint>

#include "wendle/callback.hpp"

namespace wendle_proto {
class MainApp;
}  // namespace wendle_proto

namespace rdz::wendle {

inline constexpr std::size_t kLeadOffPackets = 250;
inline constexpr std::size_t kLeadOffBlockSize = 108;
inline constexpr std::size_t kImpedanceChannels = 32;
inline constexpr std::uint8_t kChipCount = 4;

// The impedance of one channel from its filtered samples' RMS (microvolts)
// and the lead-off current code, in kilo-ohms.
double impedance_kohm(double rms_uv, std::uint8_t current) noexcept;

// Every lead-off message (lead_off_chip not 0) of the data handler.
void process_leadoff_data(const wendle_proto::MainApp& message);

// start_leadoff_check: loop flag, chip 1, one restart discard, frequency,
// current, 32 zero impedances, emptied chip buffers, then the new callback,
// in one step. The replaced callback is released after the lock is dropped.
void start_leadoff(bool loop_check, std::uint8_t freq, std::uint8_t current,
                   LeadOffCallbackHandle callback);

// Empties the four chip buffers; nothing else changes.
void clear_imp_eeg_buffers();

// A copy of the state, for checks.
struct LeadOffView {
  std::uint8_t chip;
  std::uint8_t freq;
  std::uint8_t current;
  bool loop_check;
  std::uint64_t restart_discards;
  std::array<std::size_t, kChipCount> buffered;
  std::array<float, kImpedanceChannels> impedances;
  bool has_callback;
};
LeadOffView leadoff_view();

}  // namespace rdz::wendle
