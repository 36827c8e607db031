/*
 * Routes a sensor report to the AFE, IMU or magnetometer buffer by the first data field present.
 * Only seq_num and the raw fields are copied, and nothing is decoded. A report with none of them
 * returns false.
 */
#include "pasko/data/sample_reports.hpp"

#include "pasko/data/sample_buffers.hpp"

namespace rdz::pasko {

bool buffer_sample_report(const pasko_proto::SensorApp& report) {
  if (report.has_afe_data()) {
    const auto& d = report.afe_data();
    afe_buffer().append(AfeRecord{d.seq_num(), d.lead_off_bits(), {d.channel_adc_value().begin(), d.channel_adc_value().end()}});
  } else if (report.has_imu_data()) {
    const auto& d = report.imu_data();
    imu_buffer().append(ImuRecord{d.seq_num(), d.acc_raw_data(), d.gyro_raw_data()});
  } else if (report.has_mag_data()) {
    const auto& d = report.mag_data();
    mag_buffer().append(MagRecord{d.seq_num(), d.mag_raw_data()});
  } else {
    return false;
  }
  return true;
}

}  // namespace rdz::pasko
