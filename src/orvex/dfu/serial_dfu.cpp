// The serial DFU transfer: one coroutine reads the line, cuts whole replies
// out of what arrives and acts on each in order, writing the next command.
#include <algorithm>
#include <array>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/crc.hpp"
#include "base/os_error.hpp"
#include "base/log.hpp"
#include "base/thread_exit.hpp"
#include "orvex/dfu/silence_bound.hpp"
#include "orvex/dfu/target.hpp"
#include "orvex/dfu/upgrade.hpp"
#include "proto/orvex/dfu_cmd_builder.hpp"

namespace rdz::orvex::dfu {

namespace {

namespace pr = proto::orvex;
namespace rsp = proto::orvex::dfu_response;
constexpr const char* kTarget = kOtaTarget;

// Acts on one reply; returns the state that ends the transfer, if any.
asio::awaitable<std::optional<DfuState>> on_reply(Transfer& t, const pr::DfuResponse& reply) {
  // Replies drive the transfer in order: DeviceInfo leads to Start Upgrade with the image size, an
  // accepted start to the chunk at 0, each TransferData to the next chunk or to Transfer Done with
  // the image CRC. TransferDone and ExitUpgrade end it.
  const auto& image = t.image.bytes;
  const std::uint8_t me = t.slave_id;
  if (const auto* r = std::get_if<rsp::DeviceInfo>(&reply)) {
    RDZ_INFO(kTarget, "Device ID: 0x{:02x}, Firmware Version: {}, Hardware Version: {}", r->device_id,
             r->firmware_version, r->hardware_version);
    update_dfu_state(t.ctx, DfuState::Starting);
    // The size fits the command's 24 bits because load_image refused images of 2^24 bytes or more.
    co_await t.line->write(pr::build_start_upgrade(me, image.size()));
  } else if (const auto* r = std::get_if<rsp::StartUpgrade>(&reply)) {
    RDZ_INFO(kTarget, "Device ID: 0x{:02x}, Start Upgrade: {}", r->device_id, r->status);
    if (r->status == 0) {
      RDZ_INFO(kTarget, "Start Upgrade: success");
      update_dfu_state(t.ctx, DfuState::Started);
      // Sends the first chunk, or the whole image when it is shorter than one chunk.
      co_await t.line->write(pr::build_transfer_data(
          me, 0, std::span<const std::uint8_t>(image).first(std::min(image.size(), pr::kDfuChunk))));
    } else {
      if (r->status == 1)
        RDZ_INFO(kTarget, "Start Upgrade: pwd error");
      else
        RDZ_INFO(kTarget, "Start Upgrade: failed, status: {}", r->status);
      // A refused start is answered with Exit Upgrade; the ExitUpgrade reply, or silence, then
      // ends the transfer as Aborted.
      co_await t.line->write(pr::build_exit_upgrade(me, pr::kExitStartRefused));
    }
  } else if (const auto* r = std::get_if<rsp::TransferData>(&reply)) {
    RDZ_DEBUG(kTarget, "Device ID: 0x{:02x}, Transfer Data: {}", r->device_id, r->next_offset);
    const auto size = static_cast<std::uint32_t>(image.size());  // below 2^24 by the image check
    // An offset at or past the end means every byte went out, so the STM32-style CRC32 of the
    // whole image closes the transfer.
    if (r->next_offset >= size) {
      RDZ_INFO(kTarget, "Send Transfer Done");
      co_await t.line->write(pr::build_transfer_done(r->device_id, base::stm32_crc32(image)));
    } else {
      // The remainder or one chunk, whichever is less, so only the last chunk is short.
      const std::uint32_t len = std::min<std::uint32_t>(size - r->next_offset, pr::kDfuChunk);
      co_await t.line->write(pr::build_transfer_data(
          me, r->next_offset, std::span<const std::uint8_t>(image).subspan(r->next_offset, len)));
      update_dfu_state(t.ctx, DfuState::Transfer);
      // The fraction counts the chunk just written, so the last chunk reports 1.0.
      trigger_dfu_progress(t.ctx, (static_cast<float>(r->next_offset) + static_cast<float>(len)) /
                                      static_cast<float>(size));
    }
  } else if (const auto* r = std::get_if<rsp::TransferDone>(&reply)) {
    RDZ_INFO(kTarget, "Device ID: 0x{:02x}, Transfer Done, status: {}", r->device_id, r->status);
    // Only status 0 counts as success.
    if (r->status == 0) co_return DfuState::Completed;
    // The hand rejected the image (its CRC, most often): no upgrade took place.
    RDZ_ERROR(kTarget, "Transfer Done refused by device, status: {}, upgrade aborted", r->status);
    co_return DfuState::Aborted;
  } else if (const auto* r = std::get_if<rsp::ExitUpgrade>(&reply)) {
    RDZ_INFO(kTarget, "Device ID: 0x{:02x}, Exit Upgrade: {}", r->device_id, r->status);
    co_return DfuState::Aborted;
  }
  co_return std::nullopt;
}

// What makes a reply news to the silence bound: its command and its status or offset.
using ReplyKey = std::pair<std::size_t, std::uint32_t>;
// The variant index is part of the key, so two reply types with equal status differ. DeviceInfo
// always keys with 0, so a repeated DeviceInfo never restarts the bound.
ReplyKey reply_key(const pr::DfuResponse& reply) {
  return std::visit(
      [&](const auto& r) -> ReplyKey {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, rsp::DeviceInfo>)
          return {reply.index(), 0};
        else if constexpr (std::is_same_v<R, rsp::TransferData>)
          return {reply.index(), r.next_offset};
        else
          return {reply.index(), r.status};
      },
      reply);
}

asio::awaitable<DfuState> run(Transfer& t) {
  SilenceBound<ReplyKey> bound(t.silence_limit);
  // Keeps partial bytes across reads; next yields only whole frames, in arrival order.
  pr::DfuReplyBuffer replies;
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    const auto got = co_await t.line->read(buf, bound.deadline());
    if (got.silent) {
      RDZ_ERROR(kTarget, "no reply from device for {} ms, upgrade aborted", bound.limit().count());
      co_return DfuState::Aborted;
    }
    if (got.error) {
      RDZ_ERROR(kTarget, "failed to read from serial port: {}", base::error_text(got.error));
      co_return DfuState::Aborted;
    }
    if (got.bytes == 0) {
      RDZ_ERROR(kTarget, "serial port closed, upgrade aborted");
      co_return DfuState::Aborted;
    }
    replies.append(std::span<const std::uint8_t>(buf.data(), got.bytes));
    while (auto frame = replies.next()) {
      const auto parsed = pr::parse_dfu_response(*frame);
      // A frame that fails to parse is logged and skipped, and it leaves the bound running.
      if (!parsed.response) {
        RDZ_WARN(kTarget, "reply dropped: {}", parsed.error);
        continue;
      }
      bound.saw(reply_key(*parsed.response));
      // The first end state returns at once, and frames still buffered are dropped with the
      // buffer.
      if (auto end = co_await on_reply(t, *parsed.response)) co_return *end;
    }
  }
}

}  // namespace

asio::awaitable<void> serial_dfu_task(Transfer t) {
  DfuState end = DfuState::Aborted;
  try {
    // Any throw, a failed write included, leaves `end` at Aborted for end_transfer.
    end = co_await run(t);
  } catch (const std::exception& e) {
    RDZ_ERROR(kTarget, "upgrade transfer failed: {}", e.what());
  } catch (...) {
    rethrow_thread_exit();
    RDZ_ERROR(kTarget, "upgrade transfer failed");
  }
  try {
    // Closes the line and records the end state whether run returned or threw.
    co_await end_transfer(t, end);
  } catch (...) {
    rethrow_thread_exit();
    // Only cancellation at runtime shutdown gets here.
  }
}

}  // namespace rdz::orvex::dfu
