#pragma once
// The cap's message handler, called by the message dispatch once for every
// decoded cap message, on the dispatch's worker thread. It returns nothing
// and reports nothing to its caller: it keeps the data or passes the message
// on as JSON with notify_wendle_msg_resp_json(). It must not hold a lock of
// its own while it notifies (the notification takes the interpreter lock).
#include <string>

#include "proto/wendle/wendle_message.hpp"

namespace rdz::wendle {

void handle_wendle_message(std::string device_id, const proto::wendle::WendleMessage& message);

// When a message-response callback is set: calls it with the device id and
// the message's JSON under its module-pair key ({"Ble2App":{...}}), or an
// empty text when the message has no JSON form. Otherwise does nothing, and
// nothing is serialised. Logs nothing.
void notify_wendle_msg_resp_json(std::string device_id, const proto::wendle::WendleMessage& message);

}  // namespace rdz::wendle
