/*
 * Encodes motor-board requests into complete version-0 frames: the shared header prefix,
 * destination and source bytes, a two-byte length, the encoded payload, zero padding and a CRC-32.
 */
#include "proto/orvex/orvex_msg_builder.hpp"

#include <fmt/format.h>

#include "base/crc.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "proto/message_builder.hpp"
#include "proto/wire.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace rdz::proto::orvex {
namespace {
constexpr const char* kTarget = "ra_duvuvi_zaz::proto::orvex::msg_builder::orvex_msg_builder";
constexpr std::uint8_t kMotorBoard = 2;
constexpr std::uint8_t kApplication = 3;
constexpr std::uint8_t kFirstSlaveModule = 10;
}  // namespace

std::vector<std::uint8_t> encode_app_to_mtr(orvex_proto::UAppToMtr message, std::uint8_t slave_id) {
  // Both checks must pass before the JSON is built, so nothing is serialised unless a debug line
  // would be written.
  if (log::passes_ceiling(log::Level::Debug) && log::enabled(log::Level::Debug, kTarget)) {
    // Callers pass only named enum values; a conversion failure just empties the text.
    std::string json;
    json.reserve(128);
    if (append_json(message, json)) json.clear();
    RDZ_DEBUG(kTarget, "encode_app_to_mtr: {}", json);
  }
  const auto& prefix = orvex_msg_builder().header_prefix();
  const std::size_t n = encoded_size(message);
  if (n > kMaxFramePayload)
    throw Error(fmt::format("Payload of {} bytes does not fit in a frame (at most {})", n, kMaxFramePayload));
  // The padding depends on the header length (the prefix plus four bytes) and on the payload size.
  const std::size_t pad = v0_padding(prefix.size() + 4, n);

  std::vector<std::uint8_t> frame;
  frame.reserve(prefix.size() + 4 + n + pad + 4);
  frame.insert(frame.end(), prefix.begin(), prefix.end());
  frame.push_back(slave_id >= kFirstSlaveModule ? slave_id : kMotorBoard);
  frame.push_back(kApplication);
  // The length is big-endian: a 300-byte payload gives 01 2C.
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n & 0xFF));
  append_encoded(message, frame);
  frame.insert(frame.end(), pad, 0);
  // The CRC covers everything before it, padding included, and is appended high byte first.
  const std::uint32_t crc = base::stm32_crc32(frame);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(crc >> shift));
  return frame;
}

std::vector<std::uint8_t> encode_enter_ota_req() {
  orvex_proto::UAppToMtr message;
  message.mutable_ota_operation_request()->set_cmd_code(orvex_proto::OTA_CMD_OTACMD_ENTER_OTA);
  // 3 is below 10, so the frame goes to the motor board (2).
  return encode_app_to_mtr(std::move(message), 3);
}

}  // namespace rdz::proto::orvex
