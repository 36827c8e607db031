// Until the kit's sample buffers exist: sensor reports with samples are
// dropped, every other message is passed on as JSON (logged first unless it
// is a sensor report).
#include "base/log.hpp"
#include "pasko/message_handler.hpp"

namespace rdz::pasko {

void handle_pasko_message(std::string device_id, const proto::pasko::PaskoMessage& message) {
  if (const auto* report = message.as<pasko_proto::SensorApp>()) {
    if (report->has_afe_data() || report->has_imu_data() || report->has_mag_data()) return;
    notify_pasko_msg_resp_json(std::move(device_id), message);
    return;
  }
  RDZ_INFO("ra_duvuvi_zaz::pasko::data", "Received message: {}", message.text());
  notify_pasko_msg_resp_json(std::move(device_id), message);
}

}  // namespace rdz::pasko
