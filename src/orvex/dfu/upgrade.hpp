#pragma once
// Starting a hand's firmware upgrade: check the image, take the hand's
// record, switch the hand into upgrade mode over Modbus, reopen the line at
// the upgrade rate and leave the transfer running. The transfer reports only
// through the two callbacks.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "modbus/modbus_ctx.hpp"
#include "orvex/dfu/dfu_ctx.hpp"
#include "orvex/dfu/image.hpp"
#include "orvex/dfu/line.hpp"
#include "orvex/dfu/registry.hpp"

namespace rdz::orvex::dfu {

inline constexpr std::uint32_t kSerialDfuBaud = 460800;
inline constexpr std::uint32_t kOtaBaud = 115200;

// Runs with the caller holding the link. The transfer ends once the hand
// has been silent for `silence_limit` (silence_bound.hpp). Throws rdz::Error
// (the start's failure), rdz::Panic (a protobuf-only hand), or cancellation.
asio::awaitable<void> start_dfu(modbus::ModbusCtx& ctx, std::uint8_t slave_id, std::string dfu_file_path,
                                std::uint64_t wait_secs, SharedCallback state_cb,
                                SharedCallback progress_cb, std::chrono::milliseconds silence_limit);

// What a transfer owns; it releases all of it when it ends.
struct Transfer {
  std::shared_ptr<OrvexDevice> device;
  std::shared_ptr<UpgradeLine> line;
  FirmwareImage image;
  DfuCtx ctx;
  std::uint8_t slave_id;
  std::chrono::milliseconds silence_limit;
};

// The two transfers. Each ends as Completed or Aborted: it closes the line,
// drops the image, records the end in the hand's record, then reports it.
asio::awaitable<void> serial_dfu_task(Transfer transfer);
asio::awaitable<void> ota_task(Transfer transfer);

// Closes the line, drops the image, records `end` in the record, reports it.
asio::awaitable<void> end_transfer(Transfer& transfer, DfuState end);

}  // namespace rdz::orvex::dfu
