#pragma once
// Hands a decoded cap or kit message to the message-response callback as JSON.
#include <string>

#include "proto/parsed_message.hpp"

namespace rdz::proto {

// With no callback set nothing is serialised; a message without a JSON form
// (an enum value no member has) is delivered with an empty text.
void notify_msg_resp_json(std::string device_id, const FamilyMessage& message);

}  // namespace rdz::proto
