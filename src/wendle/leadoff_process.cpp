// The lead-off processing of the data handler: buffering per chip, the
// impedances of a chip's eight channels, the loop step, then the callbacks
// with every lock released.
#include <cmath>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "data_handler/afe_handler.hpp"
#include "data_handler/filter_banks.hpp"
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

// Lead-off blocks are decoded as one value per channel; a block of another
// size has no channels to give and is refused here, so every buffered packet
// decodes.
bool push_block(Ring<EegPacket>& ring, const wendle_proto::EegSample& sample) {
  if (sample.data().size() != kLeadOffBlockSize) {
    RDZ_WARN(kDataLogTarget, "Lead-off block dropped: {} bytes, expected {} (seqNum {})",
             sample.data().size(), kLeadOffBlockSize, sample.timestamp());
    return false;
  }
  EegPacket& slot = ring.push_slot();
  slot.timestamp = sample.timestamp();
  slot.data.assign(sample.data());
  return true;
}

// What the callbacks need of one result, taken before the locks are released.
struct Result {
  std::uint8_t chip;
  std::array<float, kImpedanceChannels> values;
  std::uint8_t next;
  bool loop_check;
  std::uint8_t freq;
  std::uint8_t current;
  LeadOffCallbackHandle callback;
};

// Steps under the lock: buffering, the restart rule, and at 250 packets the
// impedances of the chip's eight channels and the loop step.
std::optional<Result> buffer_and_measure(LeadOffState& s, std::uint8_t chip,
                                         const wendle_proto::EegData& d) {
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
    push_block(buf, first);
  }
  if (d.has_sample_2()) push_block(buf, d.sample_2());
  if (d.has_sample_3()) push_block(buf, d.sample_3());
  if (d.has_sample_4()) push_block(buf, d.sample_4());
  if (buf.size() < kLeadOffPackets) return std::nullopt;
  buf.trim(kLeadOffPackets);

  const std::uint8_t freq = s.freq;
  const std::uint8_t current = s.current;
  const std::size_t offset = static_cast<std::size_t>(chip - 1) * kChannelsPerChip;
  RDZ_DEBUG(kDataLogTarget, "{}, offset:{}, len: {}, seqNum from {} to {}", chip_name(chip), offset,
            buf.size(), buf.front().timestamp, buf.back().timestamp);

  std::array<std::vector<double>, kChannelsPerChip> series;
  for (auto& v : series) v.reserve(kLeadOffPackets);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    const std::string& bytes = buf[i].data;
    const std::vector<double> values = data_handler::parse_afe_eeg_data(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, kLeadOffGainCode);
    for (std::size_t j = 0; j < kChannelsPerChip; ++j) series[j].push_back(values[offset + j]);
  }
  for (std::size_t j = 0; j < kChannelsPerChip; ++j) {
    std::vector<double>& y = series[j];
    data_handler::filter_lead_off_in_place(y, offset + j);
    double sum = 0.0;
    for (const double v : y) sum += v * v;
    const double rms = std::sqrt(sum / static_cast<double>(y.size()));
    s.impedances[offset + j] = static_cast<float>(impedance_kohm(rms, current));
  }
  buf.clear();

  const std::uint8_t next = static_cast<std::uint8_t>(chip % kChipCount + 1);
  if (s.loop_check) {
    s.chip = next;
    s.restart_discards = 1;
    s.buffers[next - 1].clear();
  }
  return Result{chip, s.impedances, next, s.loop_check, freq, current, s.callback};
}

}  // namespace

void process_leadoff_data(const wendle_proto::MainApp& message) {
  const auto& d = message.eeg().data();
  const auto chip = static_cast<std::uint8_t>(static_cast<std::uint32_t>(d.lead_off_chip()) & 0xFFu);
  std::optional<Result> result;
  {
    auto& s = detail::leadoff_state();
    BlockingLock lock(s.mutex);
    // Chips above 4 never match: they are dropped like another chip's data.
    if (chip != s.chip || chip < 1 || chip > kChipCount) return;
    result = buffer_and_measure(s, chip, d);
  }
  if (!result) return;
  auto* has = detail::imp_data_sink().has.load();
  auto* call = detail::imp_data_sink().call.load();
  if (has == nullptr || call == nullptr || !has()) return;
  call(result->chip, result->values);
  if (result->loop_check && result->callback) (*result->callback)(result->next, result->freq, result->current);
}

}  // namespace rdz::wendle
