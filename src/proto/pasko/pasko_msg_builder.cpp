/*
 * Builds the kit's outgoing requests. Each encoder passes its envelope and that envelope's msg_id
 * to frame. frame logs the message as JSON when info records pass, encodes it with the strict
 * codec, and wraps the bytes in a frame from the application module to the given destination.
 */
#include "proto/pasko/pasko_msg_builder.hpp"

#include <string_view>

#include "base/log.hpp"
#include "proto/json.hpp"
#include "proto/message_builder.hpp"
#include "proto/module_id.hpp"
#include "proto/wire.hpp"

namespace rdz::proto::pasko {

// next_msg_id reads this counter. The relaxed fetch_add still hands every caller a distinct value,
// even when threads call it at once.
std::atomic<std::uint32_t> PASKO_MSG_ID{1};

namespace {

constexpr const char* kTarget = "ra_duvuvi_zaz::proto::pasko::msg_builder::pasko_msg_builder";

Request frame(const google::protobuf::Message& msg, std::uint32_t msg_id, std::string_view log_text,
              PaskoModuleId destination) {
  // The ceiling check runs before the per-target check, and the JSON text is built only when both
  // admit info.
  if (log::passes_ceiling(log::Level::Info) && log::enabled(log::Level::Info, kTarget)) {
    std::string json;
    json.reserve(128);
    append_json(msg, json);  // on failure the text stays empty
    RDZ_INFO(kTarget, "{}{}", log_text, json);
  }
  const auto payload = encode_message(msg);
  // The source byte is always the App module. The destination byte is the numeric value of the
  // given module id, and the msg_id travels beside the frame.
  return {msg_id, pasko_msg_builder().build_frame(payload, static_cast<std::uint8_t>(PaskoModuleId::App),
                                                  static_cast<std::uint8_t>(destination))};
}

}  // namespace

Request encode_app_to_dongle(pasko_proto::AppDongle msg) {
  return frame(msg, msg.msg_id(), "encode_app_to_dongle, msg: ", PaskoModuleId::Dongle);
}

Request encode_app_to_sensor(pasko_proto::AppSensor msg) {
  return frame(msg, msg.msg_id(), "encode_app_to_sensor, ", PaskoModuleId::Sensor);
}

Request encode_app_to_mcu(pasko_proto::AppToControlBox msg) {
  return frame(msg, msg.msg_id(), "encode_app_to_mcu, msg: ", PaskoModuleId::Sensor);
}

}  // namespace rdz::proto::pasko
