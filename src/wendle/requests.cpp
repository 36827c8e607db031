/*
 * Builds the AppMain request for each of WendleClient's commands: with_id starts an empty message
 * holding the caller's id, and each builder sets only the fields its command names, using set_flag
 * for every BoolValue. Nothing here frames or sends.
 */
#include "wendle/requests.hpp"

namespace rdz::wendle::requests {

namespace {

// Every builder starts here, so each request carries the caller's id and nothing else yet.
wendle_proto::AppMain with_id(std::uint32_t id) {
  wendle_proto::AppMain m;
  m.set_msg_id(id);
  return m;
}

// A BoolValue present with `value` (false is written as an empty message).
void set_flag(wendle_proto::BoolValue* flag, bool value) { flag->set_value(value); }

}  // namespace

wendle_proto::AppMain get_device_info(std::uint32_t id) {
  auto m = with_id(id);
  set_flag(m.mutable_device_info_req(), true);
  return m;
}

wendle_proto::AppMain start_eeg_stream(std::uint32_t id) {
  auto m = with_id(id);
  set_flag(m.mutable_eeg()->mutable_enable(), true);
  // Enable and mode go in the same eeg submessage, so one request both enables and sets the mode.
  m.mutable_eeg()->set_mode(wendle_proto::EEG_MODE_NORMAL);
  return m;
}

wendle_proto::AppMain stop_eeg_stream(std::uint32_t id) {
  auto m = with_id(id);
  // The enable flag is present but false; the mode stays absent.
  set_flag(m.mutable_eeg()->mutable_enable(), false);
  return m;
}

wendle_proto::AppMain start_imu_stream(std::uint32_t id) {
  auto m = with_id(id);
  set_flag(m.mutable_imu()->mutable_enable(), true);
  return m;
}

wendle_proto::AppMain stop_imu_stream(std::uint32_t id) {
  auto m = with_id(id);
  set_flag(m.mutable_imu()->mutable_enable(), false);
  return m;
}

wendle_proto::AppMain get_eeg_config(std::uint32_t id) {
  auto m = with_id(id);
  auto* eeg = m.mutable_eeg();
  // Three requests in one message: configuration, lead-off and mode, each flagged true.
  set_flag(eeg->mutable_config_req(), true);
  set_flag(eeg->mutable_lead_off_req(), true);
  set_flag(eeg->mutable_mode_req(), true);
  return m;
}

wendle_proto::AppMain get_imu_config(std::uint32_t id) {
  auto m = with_id(id);
  set_flag(m.mutable_imu()->mutable_config_req(), true);
  return m;
}

wendle_proto::AppMain set_eeg_config(std::uint32_t id, std::uint8_t fs, std::uint8_t gain,
                                     std::uint8_t signal) {
  auto m = with_id(id);
  auto* eeg = m.mutable_eeg();
  auto* config = eeg->mutable_config();
  // fs, gain and signal are cast straight to the schema's enums; no range is checked here.
  config->set_freq(static_cast<wendle_proto::EegSr>(fs));
  config->set_gain(static_cast<wendle_proto::EegGain>(gain));
  config->set_source(static_cast<wendle_proto::SignalSource>(signal));
  // The cap stops streaming with a new configuration; start_eeg_stream resumes.
  set_flag(eeg->mutable_enable(), false);
  return m;
}

wendle_proto::AppMain set_imu_config(std::uint32_t id, std::uint8_t fs) {
  auto m = with_id(id);
  // Unlike set_eeg_config, no enable flag goes with the new rate.
  m.mutable_imu()->mutable_config()->set_freq(static_cast<wendle_proto::ImuSr>(fs));
  return m;
}

}  // namespace rdz::wendle::requests
