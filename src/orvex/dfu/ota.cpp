// The protobuf OTA transfer: the hand names each offset it wants; the host
// sends the chunk there. One coroutine feeds the parser in read order and
// acts on each decoded response in turn.
#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <tuple>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "orvex.pb.h"
#include "orvex/dfu/ota_steps.hpp"
#include "orvex/dfu/silence_bound.hpp"
#include "orvex/dfu/target.hpp"
#include "orvex/dfu/upgrade.hpp"
#include "proto/json.hpp"
#include "proto/message_parser.hpp"
#include "serial/serial_stream.hpp"
#include "proto/orvex/orvex_msg_builder.hpp"
#include "base/thread_exit.hpp"

namespace rdz::orvex::dfu {

namespace {

namespace op = orvex_proto;
constexpr const char* kTarget = kOtaTarget;
// Bytes per data request: with image_size 1200, offsets 0, 499 and 998 get 499, 499 and 202 bytes.
constexpr std::uint32_t kOtaChunk = 499;
constexpr std::chrono::milliseconds kPause{200};

asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kPause);
  co_await timer.async_wait(asio::use_awaitable);
}

// Builds an app-to-hand message that carries only the OTA command; callers add its payload.
op::UAppToMtr request(op::OtaCmd cmd) {
  op::UAppToMtr m;
  m.mutable_ota_operation_request()->set_cmd_code(cmd);
  return m;
}

// Changes only the log line and whether the pause runs before the chunk.
enum class ChunkCase { FwInfo, FwData };

// Sends the chunk a response asks for; returns the end of the transfer when
// the offset cannot be served.
asio::awaitable<std::optional<DfuState>> send_chunk(Transfer& t, const op::MtrOtaResp& resp, ChunkCase which) {
  // A response without next_offset_expected asks for offset 0.
  const std::uint32_t offset =
      resp.cmd_extra_info().has_next_offset_expected() ? resp.cmd_extra_info().next_offset_expected() : 0;
  const FirmwareInfo& info = t.image.info;
  if (offset == t.ctx.queued_offset) {
    // Already being sent: this response adds nothing.
    RDZ_INFO(kTarget, "in queue, ignore message, offset: {}", offset);
    co_return std::nullopt;
  }
  // There are no bytes at or past image_size to send, so such a request ends the transfer as
  // Aborted.
  if (offset >= info.image_size) {
    RDZ_WARN(kTarget, "OTA offset exceeds file size, offset: {}", offset);
    co_return DfuState::Aborted;
  }
  // Whatever remains or one chunk, whichever is less: image_size 1200 at offset 998 gives 202.
  const std::uint32_t len = std::min(info.image_size - offset, kOtaChunk);
  // Holds the offset while its write is awaited; reset to kNoOffset once the write returns.
  t.ctx.queued_offset = offset;
  // Pauses before the first data after FW info is accepted, and whenever offset 0 is asked for
  // again.
  if (which == ChunkCase::FwInfo || offset == 0) co_await pause();
  if (which == ChunkCase::FwInfo)
    RDZ_INFO(kTarget, "Device validated FW info, send data, offset: {}", offset);
  else
    RDZ_DEBUG(kTarget, "Device send FW data, offset: {}", offset);

  auto m = request(op::OTA_CMD_OTACMD_SEND_FW_DATA);
  auto* data = m.mutable_ota_operation_request()->mutable_firmware_data();
  data->set_offset(offset);
  data->set_data(reinterpret_cast<const char*>(t.image.bytes.data()) + offset, len);
  co_await t.line->write(proto::orvex::encode_app_to_mtr(std::move(m), t.slave_id));
  update_dfu_state(t.ctx, DfuState::Transfer);
  // The fraction counts the chunk just written: offset 499, len 499 of 1200 gives 998/1200, about
  // 0.83. Offset 0 gets no report.
  if (offset != 0)
    trigger_dfu_progress(t.ctx, (static_cast<float>(offset) + static_cast<float>(len)) /
                                    static_cast<float>(info.image_size));
  t.ctx.queued_offset = kNoOffset;
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<DfuState>> on_ota_response(Transfer& t, const op::MtrOtaResp& resp) {
  const int cmd = resp.cmd_code();
  const int status = resp.cmd_status();
  // Checked before the command code, so this status ends the transfer as Completed whatever
  // command it answers.
  if (status == op::OTA_CMD_STATUS_OK_FW_UPDATED) {
    RDZ_INFO(kTarget, "OTA finished");
    co_return DfuState::Completed;
  }
  switch (cmd) {
    case op::OTA_CMD_OTACMD_ENTER_OTA:
      if (status == op::OTA_CMD_STATUS_OK_ENTER_OTA_PREP) {
        RDZ_INFO(kTarget, "Device entered OTA prep mode");
      } else if (status == op::OTA_CMD_STATUS_OK_OTA_STARTED) {
        RDZ_INFO(kTarget, "Device entered OTA mode");
        // Only the first OTA_STARTED while Starting sends FW info; a repeat after that is only
        // logged.
        if (t.ctx.state == DfuState::Starting) {
          update_dfu_state(t.ctx, DfuState::Started);
          t.ctx.queued_offset = kNoOffset;
          co_await pause();
          auto m = request(op::OTA_CMD_OTACMD_SEND_FW_INFO);
          auto* fw = m.mutable_ota_operation_request()->mutable_firmware_info();
          fw->set_ota_version(t.image.info.ota_version);
          fw->set_image_size(t.image.info.image_size);
          fw->set_crc32(t.image.info.crc32);
          co_await t.line->write(proto::orvex::encode_app_to_mtr(std::move(m), 3));
        } else {
          RDZ_WARN(kTarget, "Device entered OTA mode, while dfu_state: {}", name_of(t.ctx.state));
        }
      } else {
        RDZ_INFO(kTarget, "Device failed to enter OTA mode, status: {}", status);
      }
      break;
    case op::OTA_CMD_OTACMD_SEND_FW_INFO:
      if (status == op::OTA_CMD_STATUS_OK_FW_INFO) {
        RDZ_INFO(kTarget, "Device validated FW info");
        co_return co_await send_chunk(t, resp, ChunkCase::FwInfo);
      } else {
        std::string json;
        if (proto::append_json(resp, json)) json = resp.ShortDebugString();
        RDZ_INFO(kTarget, "Device failed to validate FW info, {}", json);
      }
      break;
    case op::OTA_CMD_OTACMD_SEND_FW_DATA:
      // A refused chunk is logged, yet the offset this response names is still served.
      if (status != op::OTA_CMD_STATUS_OK_FW_DATA_ACCEPTED)
        RDZ_INFO(kTarget, "Device send FW data, cmd_status, {}", status);
      co_return co_await send_chunk(t, resp, ChunkCase::FwData);
    default:
      // Unused, reboot, and codes the hand may add later: noted, nothing sent.
      RDZ_INFO(kTarget, "OTA response, cmd_code: {}", cmd);
      break;
  }
  co_return std::nullopt;
}

}  // namespace rdz::orvex::dfu

namespace rdz::orvex::dfu {

namespace {

// What makes a response news to the silence bound: command, status, offset.
using ResponseKey = std::tuple<int, int, std::optional<std::uint32_t>>;
// A missing offset stays nullopt, so it differs from a request for offset 0 and restarts the
// bound.
ResponseKey response_key(const op::MtrOtaResp& r) {
  std::optional<std::uint32_t> offset;
  if (r.cmd_extra_info().has_next_offset_expected()) offset = r.cmd_extra_info().next_offset_expected();
  return {r.cmd_code(), r.cmd_status(), offset};
}

asio::awaitable<DfuState> run_ota(Transfer& t) {
  SilenceBound<ResponseKey> bound(t.silence_limit);
  // Fed here, in read order; the subscription exists before the first byte.
  proto::MessageParser parser("test-orvex", proto::MsgType::Orvex);
  // A response the schema cannot name in JSON (a command code added later)
  // still carries its status: OkFwUpdated must not be lost over it.
  parser.accept_without_json();
  auto responses = parser.subscribe();
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    // Each read waits until the bound's deadline, which moves only when saw gets a key unlike the
    // last.
    const auto got = co_await t.line->read(buf, bound.deadline());
    // Silence, a read error and the end of the stream all end the transfer as Aborted.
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
    parser.receive_data(std::span<const std::uint8_t>(buf.data(), got.bytes));
    for (auto r = responses.try_recv(); !r.empty(); r = responses.try_recv()) {
      // Entries flagged as lagged are logged and skipped; the loop goes on with the next.
      if (r.lagged != 0) {
        RDZ_ERROR(kTarget, "Error receiving message: Lagged({})", r.lagged);
        continue;
      }
      if (!r.item) break;  // closed: cannot happen while the parser lives
      const proto::ParsedMessage& message = r.item->message;
      RDZ_TRACE(kTarget, "Received message: {}", message.text());
      // Messages of other families and envelopes without an OTA response neither act nor restart
      // the bound.
      if (message.family() != proto::Family::Orvex) continue;
      const auto* envelope = message.message().as<op::UMtrToApp>();
      if (envelope == nullptr || !envelope->has_ota_resp()) continue;
      // The key is noted before the response is acted on, so the bound restarts even when acting
      // then blocks on a write.
      bound.saw(response_key(envelope->ota_resp()));
      // The first end state returns at once; responses still queued behind it are never read.
      if (auto end = co_await on_ota_response(t, envelope->ota_resp())) co_return *end;
    }
  }
}

}  // namespace

// Takes the Transfer by value, so the coroutine frame owns the line, the image and the device
// record for the whole transfer.
asio::awaitable<void> ota_task(Transfer t) {
  // Stays Aborted when run_ota throws, so the record never stays in a running state.
  DfuState end = DfuState::Aborted;
  try {
    end = co_await run_ota(t);
  } catch (const std::exception& e) {
    RDZ_ERROR(kOtaTarget, "upgrade transfer failed: {}", e.what());
  } catch (...) {
    rethrow_thread_exit();
    RDZ_ERROR(kOtaTarget, "upgrade transfer failed");
  }
  try {
    // Runs after either outcome, so the port is closed and the end state recorded even when
    // run_ota threw.
    co_await end_transfer(t, end);
  } catch (...) {
    rethrow_thread_exit();
    // Only cancellation at runtime shutdown gets here.
  }
}

}  // namespace rdz::orvex::dfu
