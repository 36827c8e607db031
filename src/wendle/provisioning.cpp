#include "wendle/provisioning.hpp"

#include <asio.hpp>

#include <utility>

#include "ble/write.hpp"
#include "proto/wendle/wendle_msg_builder.hpp"

namespace rdz::wendle {

namespace {

using wendle_proto::AppBle;

// The id is taken when the task first runs, not when Python called.
asio::awaitable<std::uint32_t> send_in_place(ble::WritePlace place, AppBle request) {
  const std::uint32_t msg_id = proto::wendle::next_msg_id();
  request.set_msg_id(msg_id);
  proto::Request framed = proto::wendle::encode_app_to_ble(std::move(request));
  auto write = ble::write_value(std::move(place), std::move(framed.frame), true, framed.secret);
  co_await std::move(write);
  co_return msg_id;
}

// The write's place is taken when Python calls, so that requests sent
// together reach the cap whole and in call order.
asio::awaitable<std::uint32_t> send(std::string id, AppBle request) {
  return send_in_place(ble::reserve_write(id), std::move(request));
}

}  // namespace

asio::awaitable<std::uint32_t> get_ble_device_info_task(std::string id) {
  AppBle r;
  r.mutable_device_info_req()->set_value(true);
  return send(std::move(id), std::move(r));
}

asio::awaitable<std::uint32_t> get_wifi_config_task(std::string id) {
  AppBle r;
  r.mutable_wifi_config_req()->set_value(true);
  return send(std::move(id), std::move(r));
}

asio::awaitable<std::uint32_t> get_wifi_status_task(std::string id) {
  AppBle r;
  r.mutable_wifi_status_req()->set_value(true);
  return send(std::move(id), std::move(r));
}

asio::awaitable<std::uint32_t> set_ble_device_info_task(std::string id, std::string model, std::string sn) {
  AppBle r;
  auto* info = r.mutable_device_info();  // present even when both texts are empty
  info->set_model(std::move(model));
  info->set_sn(std::move(sn));
  return send(std::move(id), std::move(r));
}

asio::awaitable<std::uint32_t> set_wifi_config_task(std::string id, bool enable, WiFiSecurity security,
                                                    std::string ssid, std::string password) {
  AppBle r;
  auto* wifi = r.mutable_wifi_config();
  wifi->mutable_band_40mhz()->set_value(enable ? 1 : 0);  // present, holding 0, when disabled
  auto* wpa = wifi->mutable_wpa_config();
  wpa->set_security(static_cast<wendle_proto::Security>(value_of(security)));
  wpa->set_ssid(std::move(ssid));
  wpa->set_password(std::move(password));
  return send(std::move(id), std::move(r));
}

}  // namespace rdz::wendle
