/*
 * Decodes raw AFE sample payloads into microvolts, and 16-bit payloads into signed x/y/z values.
 * Both 24-bit decoders share one big-endian reader that sign-extends. The block decoder skips one
 * status word in each group of nine and scales by the gain code. A bad length is logged and gives
 * an empty vector rather than an exception.
 */
#include "data_handler/afe_handler.hpp"

#include <array>
#include <iterator>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace rdz::data_handler {

double afe_gain(std::uint32_t gain_code) noexcept {
  switch (gain_code) {
    case 1: return 1.0;
    case 2: return 2.0;
    case 3: return 4.0;
    case 4: return 6.0;
    case 5: return 8.0;
    case 6: return 12.0;
    case 7: return 24.0;
    // Unknown codes, including 0, fall back to a gain of 6.
    default: return 6.0;
  }
}

namespace {
std::int32_t read_i24_be(const std::uint8_t* p) {
  // Flipping bit 23 and then subtracting 2^23 sign-extends the value: 0xFFFFFF gives -1 and
  // 0x000001 gives 1.
  const std::uint32_t raw = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  // Sign-extend from 24 bits.
  return static_cast<std::int32_t>(raw ^ 0x800000u) - 0x800000;
}
}  // namespace

void decode_afe_eeg_block(const std::uint8_t* block, std::uint32_t gain_code,
                          double (&out)[kAfeChannels]) noexcept {
  // One LSB is 9 V / G / 2^24 (a +-4.5 V full scale).
  const double scale = (9.0 / afe_gain(gain_code)) * 0x1p-24;
  std::size_t n = 0;
  for (std::size_t word = 0; word < kAfeBlockSize / 3; ++word) {
    // Words 0, 9, 18 and 27 of the 36 are skipped, which leaves exactly 32 for out.
    if (word % 9 == 0) continue;  // status word of a group
    const std::int32_t value = read_i24_be(block + 3 * word);
    // With gain code 4 (gain 6), a count of 1 is 9/6/2^24 V, about 0.0894 µV.
    out[n++] = (static_cast<double>(value) * scale) * 1000000.0;
  }
}

std::vector<double> parse_afe_eeg_data(std::span<const std::uint8_t> block,
                                       std::uint32_t gain_code) {
  if (block.size() != kAfeBlockSize) {
    RDZ_ERROR(kAfeLogTarget, "Invalid data length: {}", block.size());
    return {};
  }
  double values[kAfeChannels];
  decode_afe_eeg_block(block.data(), gain_code, values);
  return std::vector<double>(std::begin(values), std::end(values));
}

std::vector<double> parse_afe_sample_data(std::span<const std::uint8_t> data) {
  std::vector<double> out;
  if (data.size() % 3 != 0) {
    RDZ_ERROR(kAfeLogTarget, "Invalid data length: {}", data.size());
    return out;
  }
  out.reserve(data.size() / 3);
  for (std::size_t i = 0; i < data.size(); i += 3)
    out.push_back((static_cast<double>(read_i24_be(data.data() + i)) * kAfeSampleScale) * 1000000.0);
  return out;
}

std::vector<std::int16_t> parse_i16_xyz_data(std::span<const std::uint8_t> payload) {
  std::vector<std::int16_t> out;
  if (payload.size() % 6 != 0) {
    RDZ_ERROR(kAfeLogTarget, "Invalid data length: {}", payload.size());
    return out;
  }
  out.reserve(payload.size() / 2);
  // Six bytes yield three values. The length is checked per triple, but decoding runs per pair,
  // low byte first.
  for (std::size_t i = 0; i < payload.size(); i += 2) {
    const auto u = static_cast<std::uint16_t>(payload[i] | (payload[i + 1] << 8));
    out.push_back(static_cast<std::int16_t>(u));
  }
  return out;
}

std::string get_bytes() {
  // Only the length of this fixed block is reported.
  static constexpr std::array<std::uint8_t, kAfeBlockSize> kSampleBlock{};
  RDZ_INFO(log::kPyModTarget, "data len: {}", kSampleBlock.size());
  return "hello_python";
}

}  // namespace rdz::data_handler
