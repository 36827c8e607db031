/*
 * Passes the kit's message response unchanged to the shared proto notifier and moves the device id
 * along.
 */
#include "pasko/message_handler.hpp"

#include <utility>

#include "proto/msg_resp_notify.hpp"

namespace rdz::pasko {

void notify_pasko_msg_resp_json(std::string device_id, const proto::pasko::PaskoMessage& message) {
  proto::notify_msg_resp_json(std::move(device_id), message);
}

}  // namespace rdz::pasko
