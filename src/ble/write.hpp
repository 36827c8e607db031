#pragma once
// Writing to a connected peripheral's vendor write characteristic, for native
// callers (the cap's configuration commands).
#include <asio.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/ids.hpp"
#include "runtime/keyed_mutex.hpp"

namespace rdz::ble {

// A write's place in its peripheral's write queue, taken when the write is
// called (any thread, never blocks): writes to one peripheral go out in the
// order of their places, each whole before the next starts. A malformed id
// takes no place (the write throws).
struct WritePlace {
  std::string id;
  KeyedAsyncMutex<Address>::Place place;
};
WritePlace reserve_write(std::string_view peripheral_id);

// Writes `data` in chunks of 20 bytes to the first characteristic of a vendor
// service with the write-without-response property (`without_response`) or
// the write property of a connected peripheral. A write not made whole (a
// malformed id, a peripheral not found or not connected, no such
// characteristic, a chunk refused) throws rdz::Error "Write value process
// failed: ...", the text it logs, naming no byte of the data. Without an
// adapter it logs "No central adapter available." and returns. Waits for its
// place, then runs on the BLE io thread and resumes the caller on its own
// executor. Cancelled while it waits for its place, it writes nothing; once
// its turn has come it writes every chunk, cancelled or not. With `secret` its
// records show the data's length, not its bytes.
asio::awaitable<void> write_value(WritePlace place, std::vector<std::uint8_t> data, bool without_response,
                                  bool secret = false);
// The same with the place taken now. Copies its arguments.
asio::awaitable<void> write_value(std::string_view peripheral_id, std::span<const std::uint8_t> data,
                                  bool without_response, bool secret = false);

}  // namespace rdz::ble
