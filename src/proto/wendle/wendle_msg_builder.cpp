/*
 * Builds the cap's requests. Each encoder passes its envelope and msg_id to frame. frame logs
 * masked JSON when info is admitted, encodes with the strict codec, frames the bytes with the
 * cap's shared builder, and flags held secrets. build_leadoff_check_frames chains two main-board
 * requests into one.
 */
#include "proto/wendle/wendle_msg_builder.hpp"

#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "proto/json.hpp"
#include "proto/message_builder.hpp"
#include "proto/module_id.hpp"
#include "proto/secret.hpp"
#include "proto/wire.hpp"

namespace rdz::proto::wendle {

std::atomic<std::uint32_t> WENDLE_MSG_ID{1};

namespace {

constexpr const char* kTarget = "ra_duvuvi_zaz::proto::wendle::msg_builder::wendle_msg_builder";

Request frame(const google::protobuf::Message& msg, std::uint32_t msg_id, std::string_view log_text,
              WendleModuleId destination) {
  if (log::passes_ceiling(log::Level::Info) && log::enabled(log::Level::Info, kTarget)) {
    std::string json;
    json.reserve(128);
    append_json(msg, json, Secrets::Masked);  // on failure the text stays empty
    RDZ_INFO(kTarget, "{}{}", log_text, json);
  }
  const auto payload = encode_message(msg);
  const MessageBuilder& builder = wendle_msg_builder();
  // Any builder other than the cap's throws Panic, so no request is returned.
  if (builder.builder_type() != MsgType::Wendle) throw Panic("Invalid message type");
  // The third member is true when a non-empty secret sits anywhere in the message. This lets
  // callers keep the encoded frame out of logs as well.
  return {msg_id,
          builder.build_frame(payload, static_cast<std::uint8_t>(WendleModuleId::App),
                              static_cast<std::uint8_t>(destination)),
          holds_secret(msg)};
}

}  // namespace

Request encode_app_to_mcu(const wendle_proto::AppMain& msg) {
  return frame(msg, msg.msg_id(), "encode_app_to_mcu: ", WendleModuleId::Mcu);
}

Request encode_app_to_ble(const wendle_proto::AppBle& msg) {
  return frame(msg, msg.msg_id(), "encode_app_to_ble: ", WendleModuleId::Ble);
}

Request build_leadoff_check_frames(std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
  wendle_proto::AppMain stop;
  // Each message draws a fresh id. The stop's id is one below the check's unless another thread
  // draws an id between the two calls.
  stop.set_msg_id(next_msg_id());
  stop.mutable_eeg()->mutable_enable()->set_value(false);
  Request out = encode_app_to_mcu(stop);

  wendle_proto::AppMain check;
  check.set_msg_id(next_msg_id());
  auto* eeg = check.mutable_eeg();
  auto* lead_off = eeg->mutable_lead_off();
  // The one-byte enum values go into the 32-bit fields unchanged.
  lead_off->set_chip(static_cast<wendle_proto::LeadChip>(chip));
  lead_off->set_ac_freq(static_cast<wendle_proto::AcFreq>(freq));
  lead_off->set_current(static_cast<wendle_proto::LeadCurrent>(current));
  lead_off->set_freq(static_cast<wendle_proto::EegSr>(0));
  lead_off->set_gain(static_cast<wendle_proto::EegGain>(1));
  eeg->set_mode(wendle_proto::EEG_MODE_LEAD_OFF);
  eeg->mutable_enable()->set_value(true);
  Request second = encode_app_to_mcu(check);

  // The combined request reports the check's id as msg_id and keeps the stop's id in first_msg_id.
  // The stop frame comes first and the check frame is appended after it.
  out.first_msg_id = out.msg_id;
  out.msg_id = second.msg_id;
  out.frame.insert(out.frame.end(), second.frame.begin(), second.frame.end());
  return out;
}

}  // namespace rdz::proto::wendle
