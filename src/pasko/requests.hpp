#pragma once
// The kit's requests: each takes the next id from the kit's shared counter,
// fills its envelope and has it framed by the kit's builders (which log it).
// Module 3 is always the sensor: no control-box requests are built.
#include <cstdint>
#include <vector>

#include "pasko.pb.h"

namespace rdz::pasko {

using Frame = std::vector<std::uint8_t>;

// AppDongle {msg_id, msg_type} to the dongle.
Frame dongle_request(pasko_proto::DongleMsgType type);
// AppSensor {msg_id, msg_cmd} to the sensor.
Frame sensor_command(pasko_proto::MsgCmd cmd);
// AppSensor {msg_id, afe_config {sample_rate, channel_bits}}: the config is
// present even when both values are zero.
Frame afe_config_request(std::uint8_t sample_rate, std::uint32_t channel_bits);
// AppSensor {msg_id, imu_config {imu_mode AccGyro, imu_sr}}.
Frame imu_config_request(std::uint8_t imu_sr);

}  // namespace rdz::pasko
