#pragma once
// Lead-off impedance: per-chip buffers of lead-off blocks, the check's
// settings and the impedances of the 32 electrodes, all behind one mutex.
//
// The processing holds that mutex, and inside it the filter-bank locks, while
// it buffers, filters and advances the loop; a looping check asks for the
// next chip under it too (the lead-off callback only takes the request's
// place in the write order). It releases every lock before it hands a
// snapshot of the result to the impedance-data callback. Callers from Python
// threads give up the interpreter lock while they wait for the mutex
// (lock_blocking).
//
// Checks: a result reaches only the callable of the check whose blocks it
// was computed from. A stop ends its check at once: nothing more of it is
// measured, delivered or asked for. A start ends the check before it, and
// its own check begins, with emptied chip buffers, where its request went
// out: what the client had received by then is the check before's (the
// dispatch reaches a mark placed behind it). The cap is not known to answer
// the request; one that has answered a start on the connection the request
// went out on is trusted to answer the next, and its reply then draws the
// exact boundary: the blocks until then are held, and dropped when it comes,
// or measured once the wait for it is over (the client has caught up with
// the cap after a while: a lagging client never cuts it short). A reply to a
// start always draws its boundary. A request that was written went out,
// whatever became of its awaitable; a start whose request never goes out
// (no connection, a failed write, no event loop) begins at once.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "data_handler/filter_banks.hpp"
#include "wendle/callback.hpp"

namespace wendle_proto {
class MainApp;
}  // namespace wendle_proto

namespace rdz::wendle {

inline constexpr std::size_t kLeadOffBlockSize = 108;
inline constexpr std::size_t kImpedanceChannels = 32;
inline constexpr std::uint8_t kChipCount = 4;

// A result covers one second of blocks at the rate the check's filters are
// designed for, so that their 30-32 Hz band-pass settles alike at every rate:
// 250 blocks at 250 Hz. Above the cap's highest rate a result still covers
// that rate's second, which bounds what a chip gathers whatever rate the
// filters are designed for.
inline constexpr double kHighestCapRate = 2000.0;
constexpr std::size_t leadoff_result_blocks(double fs) noexcept {
  const double blocks = (fs < kHighestCapRate ? fs : kHighestCapRate) + 0.5;
  return blocks < 1.0 ? 1 : static_cast<std::size_t>(blocks);
}

// The module's set_env_noise_filter_cfg: re-designs the filters for `fs`
// (data_handler::set_env_noise_filter_cfg, which throws and changes nothing
// for a rate it refuses) and sets the blocks a result covers, in one step
// under the lead-off lock, so no result is measured with the one but not the
// other.
void set_env_noise_filter_cfg(data_handler::NoiseTypes noise_type, double fs);

// The impedance of one channel from its filtered samples' RMS (microvolts)
// and the lead-off current code, in kilo-ohms.
double impedance_kohm(double rms_uv, std::uint8_t current) noexcept;

// Every lead-off message (lead_off_chip not 0) of the data handler.
void process_leadoff_data(const wendle_proto::MainApp& message);

// The two requests of a start: the cap's reply, if it sends one, answers either.
struct StartIds {
  std::uint32_t first;
  std::uint32_t second;
};

// The connection a start's request went out on, set where it is written
// (0 until then, or if it never is). Any thread, no lock.
class StartSite {
 public:
  void went_out_on(std::uint64_t connection) noexcept { connection_.store(connection, std::memory_order_release); }
  std::uint64_t connection() const noexcept { return connection_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> connection_{0};
};

// start_leadoff_check: loop flag, chip 1, one restart discard, frequency,
// current, 32 zero impedances, emptied chip buffers, then the new callback,
// in one step; the check before ends, and the new one waits for its request
// (`ids`, whose write sets `site`) to go out. `take_place`, if given, takes
// that request's place in the write order in the same step, so starts and
// stops reach the cap in the order their steps took. Returns the new check's
// number. The replaced callback is released after the lock is dropped.
std::uint64_t start_leadoff(bool loop_check, std::uint8_t freq, std::uint8_t current,
                            LeadOffCallbackHandle callback, StartIds ids, std::shared_ptr<const StartSite> site,
                            const std::function<void()>& take_place = {});

// The dispatch has reached where check `check`'s request went out
// (`went_out`), or the request never goes out: the check begins with the next
// block. Any thread, no lock, cheap (a stream mark calls it).
void leadoff_start_boundary(std::uint64_t check, bool went_out) noexcept;

// How long a cap that has replied to a start is given to reply to the next,
// at least: the wait ends only once the client has caught up with the cap
// after it, so neither a dispatch nor a client reading behind cuts it short.
inline constexpr std::chrono::seconds kReplyWait{2};

// The dispatch has reached what the client had read when, kReplyWait or more
// after check `check`'s request went out, it found its socket empty: if the
// check still holds blocks for the cap's reply, the wait is over, and what it
// holds is measured (on the runtime). Any thread, no lock (a stream mark
// calls it).
void leadoff_reply_overdue(std::uint64_t check) noexcept;

// stop_leadoff_check: ends the check, and in the same step runs `take_place`,
// which takes the stop request's place in the write order: a loop step's
// request is placed before it, or not made at all.
void stop_leadoff(const std::function<void()>& take_place);

// The dispatch, for every reply of the cap (a message without samples), in
// the order the cap sent them.
void leadoff_reply(std::uint32_t msg_id);

// Whether the check a result was computed in still runs: any thread, no lock.
bool leadoff_check_live(std::uint64_t check) noexcept;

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
  std::size_t result_blocks;
  std::array<float, kImpedanceChannels> impedances;
  bool has_callback;
  bool running;  // data are measured now
  bool held;     // data are held for the cap's reply to the start
};
LeadOffView leadoff_view();

}  // namespace rdz::wendle
