#include "proto/msg_resp_notify.hpp"

#include <utility>

#include "base/callback_hook.hpp"

namespace rdz::proto {

void notify_msg_resp_json(std::string device_id, const FamilyMessage& message) {
  auto& hook = base::msg_resp_hook();
  if (!hook.has()) return;
  std::string json;
  json.reserve(128);
  message.append_json(json, Secrets::Shown);  // the program's copy; left empty on failure
  hook.deliver(std::move(device_id), std::move(json));
}

}  // namespace rdz::proto
