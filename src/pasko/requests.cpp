/*
 * Builds framed kit requests. Each request fills an AppDongle or AppSensor with a fresh msg_id
 * from next_msg_id, hands it to a builder and keeps only the frame bytes. Sensor requests all go
 * through sensor_envelope and then frame_of.
 */
#include "pasko/requests.hpp"

#include <utility>

#include "proto/pasko/pasko_msg_builder.hpp"

namespace rdz::pasko {

namespace builder = rdz::proto::pasko;

namespace {

pasko_proto::AppSensor sensor_envelope() {
  pasko_proto::AppSensor msg;
  // Every sensor request takes its id here, so each call uses up one id from the shared counter.
  msg.set_msg_id(builder::next_msg_id());
  return msg;
}

// The rest of the encode result is dropped.
Frame frame_of(pasko_proto::AppSensor msg) { return builder::encode_app_to_sensor(std::move(msg)).frame; }

}  // namespace

Frame dongle_request(pasko_proto::DongleMsgType type) {
  pasko_proto::AppDongle msg;
  msg.set_msg_id(builder::next_msg_id());
  msg.set_msg_type(type);
  return builder::encode_app_to_dongle(std::move(msg)).frame;
}

Frame sensor_command(pasko_proto::MsgCmd cmd) {
  auto msg = sensor_envelope();
  msg.set_msg_cmd(cmd);
  return frame_of(std::move(msg));
}

Frame afe_config_request(std::uint8_t sample_rate, std::uint32_t channel_bits) {
  auto msg = sensor_envelope();
  auto* config = msg.mutable_afe_config();
  // The byte becomes the enum value as it is, so 2 sets rate value 2.
  config->set_sample_rate(static_cast<pasko_proto::AfeSampleRate>(sample_rate));
  config->set_channel_bits(channel_bits);
  return frame_of(std::move(msg));
}

Frame imu_config_request(std::uint8_t imu_sr) {
  auto msg = sensor_envelope();
  auto* config = msg.mutable_imu_config();
  // The mode is fixed to accelerometer plus gyroscope; only the rate comes from the caller.
  config->set_imu_mode(pasko_proto::IMU_MODE_ACC_GYRO);
  config->set_imu_sr(static_cast<pasko_proto::PaskoImuSampleRate>(imu_sr));
  return frame_of(std::move(msg));
}

}  // namespace rdz::pasko
