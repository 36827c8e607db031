// The cap's data handler: every decoded cap message takes one of five paths
// (IMU data, EEG blocks, a reported configuration, lead-off data, JSON to the
// message-response callback). No lock of its own is held while it notifies.
#include "base/log.hpp"
#include "wendle.pb.h"
#include "wendle/buffers.hpp"
#include "wendle/leadoff.hpp"
#include "wendle/message_handler.hpp"

namespace rdz::wendle {

void handle_wendle_message(std::string device_id, const proto::wendle::WendleMessage& message) {
  using proto::wendle::WendleVariant;
  const auto* main = message.tag() == static_cast<std::uint8_t>(WendleVariant::Mcu2App)
                         ? message.as<wendle_proto::MainApp>()
                         : nullptr;
  if (main == nullptr) {
    RDZ_INFO(kDataLogTarget, "Received message: {}", message.text());
    notify_wendle_msg_resp_json(std::move(device_id), message);
    return;
  }
  if (!main->has_eeg()) {
    if (main->has_imu() && main->imu().has_data()) {
      append_imu(main->imu().data());
      return;
    }
    // A reply: a lead-off check begins with the one to its start.
    leadoff_reply(main->msg_id());
    notify_wendle_msg_resp_json(std::move(device_id), message);
    return;
  }
  const auto& eeg = main->eeg();
  if (eeg.has_config()) record_eeg_config(eeg.config());
  if (!eeg.has_data()) {
    leadoff_reply(main->msg_id());
    notify_wendle_msg_resp_json(std::move(device_id), message);
    return;
  }
  if (eeg.data().lead_off_chip() != 0) {
    process_leadoff_data(*main);
    return;
  }
  // An imu field beside the blocks is dropped.
  append_eeg_blocks(eeg.data());
}

}  // namespace rdz::wendle
