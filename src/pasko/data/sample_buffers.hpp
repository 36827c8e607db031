#pragma once
// The kit's three process-wide sample buffers (AFE, IMU, magnetometer), fed by
// the message handler, and the rows their readers hand out. Records are kept
// as received and decoded only when read.
#include <cstdint>
#include <vector>

#include "pasko.pb.h"
#include "pasko/data/sample_buffer.hpp"

namespace rdz::pasko {

inline constexpr const char* kDataLogTarget = "ra_duvuvi_zaz::pasko::data";

// Created on first use; never destroyed.
SampleBuffer<pasko_proto::AfeData>& afe_buffer();
SampleBuffer<pasko_proto::ImuData>& imu_buffer();
SampleBuffer<pasko_proto::MagData>& mag_buffer();

// Appends the first present of afe_data, imu_data and mag_data of a sensor
// report to its buffer; false when the report carries none of them.
bool buffer_sample_report(const pasko_proto::SensorApp& report);

// seq_num, lead_off_bits, then the joined channel bytes in microvolts.
std::vector<double> afe_row(const pasko_proto::AfeData& record);
// The low 16 bits of seq_num as a signed value, then the acc and gyro x/y/z values.
std::vector<std::int16_t> imu_row(const pasko_proto::ImuData& record);
// The same for the magnetometer values.
std::vector<std::int16_t> mag_row(const pasko_proto::MagData& record);

}  // namespace rdz::pasko
