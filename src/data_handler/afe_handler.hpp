#pragma once
// Decoders of raw device sample payloads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rdz::data_handler {

inline constexpr const char* kAfeLogTarget = "ra_duvuvi_zaz::data_handler::afe_handler";
inline constexpr std::size_t kAfeBlockSize = 108;
inline constexpr std::size_t kAfeChannels = 32;

// Gain of an AFE gain code: codes 1..7 select 1, 2, 4, 6, 8, 12, 24; any other gives 6.
double afe_gain(std::uint32_t gain_code) noexcept;

// One 108-byte EEG block (four groups of a status word and eight channels,
// 24-bit big-endian two's complement) into 32 values in microvolts.
// Any other length logs "Invalid data length: N" and gives an empty result.
std::vector<double> parse_afe_eeg_data(std::span<const std::uint8_t> block,
                                       std::uint32_t gain_code);

// The same decoding of one block of exactly kAfeBlockSize bytes into `out`,
// without a length check or an allocation.
void decode_afe_eeg_block(const std::uint8_t* block, std::uint32_t gain_code,
                          double (&out)[kAfeChannels]) noexcept;

// Volts per count of the kit's AFE: a 2.42 V reference over a gain of 6,
// 24-bit two's complement (2^23 - 1 counts full scale).
inline constexpr double kAfeSampleScale = 2.42 / 6 / 8388607;

// The kit's AFE samples: every 3-byte group is a 24-bit big-endian two's
// complement count, scaled by kAfeSampleScale to microvolts (no status words,
// no gain code). A length that is not a multiple of 3 logs
// "Invalid data length: N" and gives an empty result.
std::vector<double> parse_afe_sample_data(std::span<const std::uint8_t> data);

// Little-endian signed 16-bit x/y/z samples; a length that is not a multiple
// of 6 logs "Invalid data length: N" and gives an empty result.
std::vector<std::int16_t> parse_i16_xyz_data(std::span<const std::uint8_t> payload);

// Diagnostic: logs the length of a fixed sample block and returns "hello_python".
std::string get_bytes();

}  // namespace rdz::data_handler
