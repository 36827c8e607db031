#include "base/callback_hook.hpp"
#include "wendle/message_handler.hpp"

namespace rdz::wendle {

void notify_wendle_msg_resp_json(std::string device_id, const proto::wendle::WendleMessage& message) {
  auto& hook = base::msg_resp_hook();
  if (!hook.has()) return;
  std::string json;
  json.reserve(128);
  message.append_json(json);  // left empty on failure
  hook.deliver(std::move(device_id), std::move(json));
}

}  // namespace rdz::wendle
