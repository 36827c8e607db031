#include "pasko/data/sample_buffers.hpp"

#include <span>
#include <string>

#include "data_handler/afe_handler.hpp"

namespace rdz::pasko {

namespace {

// Leaked on purpose: no static destructor may race a late worker. Made as the
// library loads: one made on first use, by a worker, would leave its static's
// guard held in a child forked meanwhile.
template <class Record>
SampleBuffer<Record>& g_buffer = *new SampleBuffer<Record>();

template <class Record>
SampleBuffer<Record>& leaked() {
  return g_buffer<Record>;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append_xyz(std::vector<std::int64_t>& row, const std::string& raw) {
  const std::vector<std::int16_t> values = data_handler::parse_i16_xyz_data(bytes_of(raw));
  row.insert(row.end(), values.begin(), values.end());
}

}  // namespace

SampleBuffer<AfeRecord>& afe_buffer() { return leaked<AfeRecord>(); }
SampleBuffer<ImuRecord>& imu_buffer() { return leaked<ImuRecord>(); }
SampleBuffer<MagRecord>& mag_buffer() { return leaked<MagRecord>(); }

std::vector<double> afe_row(const AfeRecord& record) {
  std::string joined;
  for (const std::string& chunk : record.channel_adc_value) joined += chunk;
  const std::vector<double> samples = data_handler::parse_afe_sample_data(bytes_of(joined));
  std::vector<double> row;
  row.reserve(2 + samples.size());
  row.push_back(static_cast<double>(record.seq_num));
  row.push_back(static_cast<double>(record.lead_off_bits));
  row.insert(row.end(), samples.begin(), samples.end());
  return row;
}

// The row's integers are wide enough for the sequence number as the kit sent
// it: cut to the samples' 16 bits it would wrap, and stop matching the AFE rows.
std::vector<std::int64_t> imu_row(const ImuRecord& record) {
  std::vector<std::int64_t> row{record.seq_num};
  append_xyz(row, record.acc_raw_data);
  append_xyz(row, record.gyro_raw_data);
  return row;
}

std::vector<std::int64_t> mag_row(const MagRecord& record) {
  std::vector<std::int64_t> row{record.seq_num};
  append_xyz(row, record.mag_raw_data);
  return row;
}

}  // namespace rdz::pasko
