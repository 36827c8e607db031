#pragma once
// The cap's configuration over Bluetooth LE: each command takes the next
// cap request id, frames one AppBle for the cap's Bluetooth LE module and
// writes it to peripheral `id` without response. It resolves to its id once
// the write has been attempted: write_value logs its own failures (no
// adapter, a malformed id, no write characteristic), and the cap's answer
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
