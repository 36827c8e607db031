#pragma once
// Writing to a connected peripheral's vendor write characteristic, for native
// callers (the cap's configuration commands).
#include <asio.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace rdz::ble {

// Writes `data` in chunks of 20 bytes to the first characteristic of a vendor
// service with the write-without-response property (`without_response`) or
// the write property. Never throws: every failure is logged ("No central
// adapter available.", "Write value process failed: ..."). Copies its
// arguments before the first suspension; runs on the BLE io thread and
// resumes the caller on its own executor. Cancellable. With `secret` its
// records show the data's length, not its bytes.
asio::awaitable<void> write_value(std::string_view peripheral_id, std::span<const std::uint8_t> data,
                                  bool without_response, bool secret = false);

}  // namespace rdz::ble
