// The one owner of the kit's routing: the dispatch only calls this.
#include "pasko/message_handler.hpp"

#include "base/log.hpp"
#include "pasko/data/sample_buffers.hpp"
#include "pasko/data/sample_reports.hpp"

namespace rdz::pasko {

void handle_pasko_message(std::string device_id, const proto::pasko::PaskoMessage& message) {
  // Sensor reports: samples are buffered (first of AFE, IMU, magnetometer);
  // any other report is passed on without a log line.
  if (const auto* report = message.as<pasko_proto::SensorApp>()) {
    if (buffer_sample_report(*report)) return;
    notify_pasko_msg_resp_json(std::move(device_id), message);
    return;
  }
  RDZ_INFO(kDataLogTarget, "Received message: {}", message.text());
  notify_pasko_msg_resp_json(std::move(device_id), message);
}

}  // namespace rdz::pasko
