#pragma once
// The kit's three process-wide sample buffers (AFE, IMU, magnetometer), fed by
// the message handler, and the rows their readers hand out. A record keeps the
// fields of a report that a reader returns, as received; it is decoded only
// when read.
#include <cstdint>
#include <string>
#include <vector>

#include "pasko/data/sample_buffer.hpp"

namespace rdz::pasko {

inline constexpr const char* kDataLogTarget = "ra_duvuvi_zaz::pasko::data";

struct AfeRecord {
  std::uint32_t seq_num = 0;
  std::uint32_t lead_off_bits = 0;
  std::vector<std::string> channel_adc_value;
};
struct ImuRecord {
  std::uint32_t seq_num = 0;
  std::string acc_raw_data;
  std::string gyro_raw_data;
};
struct MagRecord {
  std::uint32_t seq_num = 0;
  std::string mag_raw_data;
};

// Created on first use; never destroyed.
SampleBuffer<AfeRecord>& afe_buffer();
SampleBuffer<ImuRecord>& imu_buffer();
SampleBuffer<MagRecord>& mag_buffer();

// seq_num, lead_off_bits, then the joined channel bytes in microvolts.
std::vector<double> afe_row(const AfeRecord& record);
// seq_num whole, then the acc and gyro x/y/z values (signed 16-bit each).
std::vector<std::int64_t> imu_row(const ImuRecord& record);
// The same for the magnetometer values.
std::vector<std::int64_t> mag_row(const MagRecord& record);

}  // namespace rdz::pasko
