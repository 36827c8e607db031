// The lead-off processing of the data handler: buffering per chip, the
// impedances of a chip's eight channels and the loop step under the lead-off
// lock, then the log lines and the impedance-data callback with every lock
// released (a log record and the callable take the interpreter lock).
#include <cmath>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "base/callback_hook.hpp"
#include "base/log.hpp"
#include "data_handler/afe_handler.hpp"
#include "data_handler/filter_banks.hpp"
#include "runtime/runtime.hpp"
#include "wendle.pb.h"
#include "wendle/blocking.hpp"
#include "wendle/leadoff.hpp"
#include "wendle/leadoff_state.hpp"

namespace rdz::wendle {

namespace {

using detail::kChannelsPerChip;
using detail::kLeadOffGainCode;
using detail::LeadOffState;

const char* chip_name(std::uint8_t chip) {
  static constexpr const char* kNames[] = {"None", "Chip1", "Chip2", "Chip3", "Chip4"};
  return chip <= kChipCount ? kNames[chip] : "None";
}

// What one message leaves to do once the locks are released.
struct Outcome {
  struct Refused {
    std::size_t size;
    std::uint32_t timestamp;
  };
  std::vector<Refused> refused;
  // Set when a result's worth of blocks gave a result.
  bool measured = false;
  std::size_t blocks = 0;
  std::uint32_t oldest = 0, newest = 0;
  std::uint8_t chip = 0;
  std::array<float, kImpedanceChannels> values{};
  std::uint8_t next = 0;
  bool loop_check = false;
  std::uint8_t freq = 0, current = 0;
  std::uint64_t check = 0;
  bool deliver = false;
  // Set when the wait for the cap's reply to check `unanswered` ended without it.
  std::optional<std::uint64_t> unanswered;
};

// Lead-off blocks are decoded as one value per channel; a block of another
// size has no channels to give and is refused here, so every buffered packet
// decodes.
bool push_block(Ring<EegPacket>& ring, const wendle_proto::EegSample& sample, Outcome& out) {
  if (sample.data().size() != kLeadOffBlockSize) {
    out.refused.push_back({sample.data().size(), sample.timestamp()});
    return false;
  }
  EegPacket& slot = ring.push_slot();
  slot.timestamp = sample.timestamp();
  slot.data.assign(sample.data());
  return true;
}

// Under the lock: buffering and the restart rule.
void buffer_blocks(LeadOffState& s, std::uint8_t chip, const wendle_proto::EegData& d, Outcome& out) {
  Ring<EegPacket>& buf = s.buffers[chip - 1];
  if (d.has_sample_1()) {
    const auto& first = d.sample_1();
    // Restart rule: a stream that began again drops two stale packets, as
    // many times as the check allows.
    if (first.data().size() == kLeadOffBlockSize && buf.size() == 2 && s.restart_discards != 0 &&
        buf.front().timestamp > first.timestamp()) {
      --s.restart_discards;
      buf.clear();
    }
    push_block(buf, first, out);
  }
  if (d.has_sample_2()) push_block(buf, d.sample_2(), out);
  if (d.has_sample_3()) push_block(buf, d.sample_3(), out);
  if (d.has_sample_4()) push_block(buf, d.sample_4(), out);
}

// Under the lock, at a result's worth of blocks of the chip being measured:
// the impedances of its eight channels from the newest of them, and the loop
// step.
void measure(LeadOffState& s, Outcome& out) {
  const std::uint8_t chip = s.chip;
  Ring<EegPacket>& buf = s.buffers[chip - 1];
  if (buf.size() < s.result_blocks) return;
  buf.trim(s.result_blocks);

  out.measured = true;
  out.blocks = buf.size();
  out.chip = chip;
  out.freq = s.freq;
  out.current = s.current;
  out.oldest = buf.front().timestamp;
  out.newest = buf.back().timestamp;
  const std::size_t offset = static_cast<std::size_t>(chip - 1) * kChannelsPerChip;

  std::array<std::vector<double>, kChannelsPerChip> series;
  for (auto& v : series) v.reserve(buf.size());
  for (std::size_t i = 0; i < buf.size(); ++i) {
    double values[data_handler::kAfeChannels];
    data_handler::decode_afe_eeg_block(reinterpret_cast<const std::uint8_t*>(buf[i].data.data()),
                                       kLeadOffGainCode, values);
    for (std::size_t j = 0; j < kChannelsPerChip; ++j) series[j].push_back(values[offset + j]);
  }
  for (std::size_t j = 0; j < kChannelsPerChip; ++j) {
    std::vector<double>& y = series[j];
    data_handler::filter_lead_off_in_place(y, offset + j);
    double sum = 0.0;
    for (const double v : y) sum += v * v;
    const double rms = std::sqrt(sum / static_cast<double>(y.size()));
    s.impedances[offset + j] = static_cast<float>(impedance_kohm(rms, out.current));
  }
  buf.clear();

  out.next = static_cast<std::uint8_t>(chip % kChipCount + 1);
  out.loop_check = s.loop_check;
  if (s.loop_check) {
    s.chip = out.next;
    s.restart_discards = 1;
    s.buffers[out.next - 1].clear();
  }
  out.values = s.impedances;
  out.check = s.check;
  out.deliver = base::imp_data_hook().has();
  // Asked here, in the step that found the check running: a stop ends the
  // check under this lock too, so its own request is placed after this one
  // or this one is never made.
  if (out.deliver && out.loop_check && s.callback) (*s.callback)(out.next, out.freq, out.current);
}

// With every lock released: the log lines and the result.
void report(const Outcome& out) {
  if (out.unanswered)
    RDZ_DEBUG(kDataLogTarget, "Lead-off check {}: no reply to its start, the blocks held for it are measured",
              *out.unanswered);
  for (const auto& r : out.refused)
    RDZ_WARN(kDataLogTarget, "Lead-off block dropped: {} bytes, expected {} (seqNum {})", r.size,
             kLeadOffBlockSize, r.timestamp);
  if (!out.measured) return;
  RDZ_DEBUG(kDataLogTarget, "{}, offset:{}, len: {}, seqNum from {} to {}", chip_name(out.chip),
            (out.chip - 1) * kChannelsPerChip, out.blocks, out.oldest, out.newest);
  if (out.deliver) base::imp_data_hook().deliver(out.check, out.chip, out.values);
}

// Under the lock: a start whose request has gone out begins, at once or,
// on the connection a cap replied to a start on, holding what comes until
// its reply or the end of the wait for it.
void settle(LeadOffState& s, Outcome& out) {
  using detail::CheckPhase;
  if (s.phase == CheckPhase::AwaitingStart) {
    const std::uint64_t boundary = s.boundary.load(std::memory_order_acquire);
    if (boundary >> 1 != s.check) return;
    const bool went_out = (boundary & 1) != 0;
    const std::uint64_t connection = s.site ? s.site->connection() : 0;
    if (went_out && connection != 0 && connection == s.replying_connection) {
      s.phase = CheckPhase::AwaitingReply;
    } else {
      detail::run_check(s);
    }
  }
  if (s.phase == CheckPhase::AwaitingReply && s.overdue.load(std::memory_order_acquire) == s.check) {
    detail::run_check(s);
    out.unanswered = s.check;
  }
}

// What a check held for a reply that did not come, measured once the wait is
// over even if no block follows (a burst that ended before it).
void reply_wait_over(std::uint64_t check) {
  Outcome out;
  {
    auto& s = detail::leadoff_state();
    BlockingLock lock(s.mutex);
    if (s.check == check) {
      settle(s, out);
      if (s.phase == detail::CheckPhase::Running) measure(s, out);
    }
  }
  report(out);
}

}  // namespace

void leadoff_reply_overdue(std::uint64_t check) noexcept {
  detail::raise_to(detail::leadoff_state().overdue, check);
  try {
    asio::post(runtime::spawn_executor(), [check] { reply_wait_over(check); });
  } catch (const std::exception&) {
    // No runtime (it stopped, or a forked child): the next block measures.
  }
}

void process_leadoff_data(const wendle_proto::MainApp& message) {
  const auto& d = message.eeg().data();
  const auto chip = static_cast<std::uint8_t>(static_cast<std::uint32_t>(d.lead_off_chip()) & 0xFFu);
  Outcome out;
  {
    auto& s = detail::leadoff_state();
    BlockingLock lock(s.mutex);
    settle(s, out);
    // Before its request went out a started check takes nothing (the blocks
    // are the check before's), and a stopped one takes nothing more. Chips
    // above 4 never match: they are dropped like another chip's data.
    const bool held = s.phase == detail::CheckPhase::AwaitingReply;
    if ((s.phase == detail::CheckPhase::Running || held) && chip == s.chip && chip >= 1 && chip <= kChipCount) {
      buffer_blocks(s, chip, d, out);
      // Held blocks wait for the reply: only the newest of a result's worth
      // can count once it is overdue.
      if (held) {
        s.buffers[chip - 1].trim(s.result_blocks);
      } else {
        measure(s, out);
      }
    }
  }
  report(out);
}

}  // namespace rdz::wendle
