#include "base/callback_hook.hpp"
#include "pasko/message_handler.hpp"

namespace rdz::pasko {

void notify_pasko_msg_resp_json(std::string device_id, const proto::pasko::PaskoMessage& message) {
  auto& hook = base::msg_resp_hook();
  if (!hook.has()) return;
  std::string json;
  json.reserve(128);
  message.append_json(json);  // left empty on failure
  hook.deliver(std::move(device_id), std::move(json));
}

}  // namespace rdz::pasko
