// Until the cap's data handler exists: every message but the main board's
// reports is logged and passed on as JSON; main-board reports are dropped.
#include "base/log.hpp"
#include "wendle/message_handler.hpp"

namespace rdz::wendle {

void handle_wendle_message(std::string device_id, const proto::wendle::WendleMessage& message) {
  using proto::wendle::WendleVariant;
  if (message.tag() == static_cast<std::uint8_t>(WendleVariant::Mcu2App)) return;
  RDZ_INFO("ra_duvuvi_zaz::wendle::data", "Received message: {}", message.text());
  notify_wendle_msg_resp_json(std::move(device_id), message);
}

}  // namespace rdz::wendle
