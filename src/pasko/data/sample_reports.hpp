#pragma once
// Sensor reports into the kit's sample buffers.
#include "pasko.pb.h"

namespace rdz::pasko {

// Appends the first present of afe_data, imu_data and mag_data of a sensor
// report to its buffer; false when the report carries none of them.
bool buffer_sample_report(const pasko_proto::SensorApp& report);

}  // namespace rdz::pasko
