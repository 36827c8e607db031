#pragma once
// The cap's configuration over Bluetooth LE: each command takes the next
// cap request id, frames one AppBle for the cap's Bluetooth LE module and
// writes it to peripheral `id` without response. It resolves to its id once
// the request is written whole, and throws write_value's rdz::Error when it
// is not (a malformed id, the cap not connected, a chunk refused). Without an
// adapter write_value only logs, and the id is returned. The cap's answer
// comes back later as notification data.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "wendle/enums.hpp"

namespace rdz::wendle {

asio::awaitable<std::uint32_t> get_ble_device_info_task(std::string id);
asio::awaitable<std::uint32_t> get_wifi_config_task(std::string id);
asio::awaitable<std::uint32_t> get_wifi_status_task(std::string id);
asio::awaitable<std::uint32_t> set_ble_device_info_task(std::string id, std::string model, std::string sn);
asio::awaitable<std::uint32_t> set_wifi_config_task(std::string id, bool enable, WiFiSecurity security,
                                                    std::string ssid, std::string password);

}  // namespace rdz::wendle
