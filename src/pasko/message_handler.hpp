#pragma once
// The kit's message handler, called by the message dispatch once for every
// decoded kit message, on the dispatch's worker thread. It returns nothing
// and reports nothing to its caller: it buffers sensor samples or passes the
// message on as JSON with notify_pasko_msg_resp_json(). It must not hold a
// lock of its own while it notifies (the notification takes the interpreter
// lock).
#include <string>

#include "proto/pasko/pasko_message.hpp"

namespace rdz::pasko {

void handle_pasko_message(std::string device_id, const proto::pasko::PaskoMessage& message);

// When a message-response callback is set: calls it with the device id and
// the message's JSON under its module-pair key ({"Dongle2App":{...}}), or an
// empty text when the message has no JSON form. Otherwise does nothing, and
// nothing is serialised. Logs nothing.
void notify_pasko_msg_resp_json(std::string device_id, const proto::pasko::PaskoMessage& message);

}  // namespace rdz::pasko
