/*
 * Passes each decoded cap message, with its device id, straight on to the protocol layer's
 * message-response notification.
 */
#include "wendle/message_handler.hpp"

#include <utility>

#include "proto/msg_resp_notify.hpp"

namespace rdz::wendle {

void notify_wendle_msg_resp_json(std::string device_id, const proto::wendle::WendleMessage& message) {
  proto::notify_msg_resp_json(std::move(device_id), message);
}

}  // namespace rdz::wendle
