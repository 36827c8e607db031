// The protobuf OTA transfer: the hand names each offset it wants; the host
// sends the chunk there. One coroutine feeds the parser in read order and
// acts on each decoded response in turn.
#include <algorithm>
#include <array>
#include <exception>

#include "base/log.hpp"
#include "orvex.pb.h"
#include "orvex/dfu/ota_steps.hpp"
#include "orvex/dfu/target.hpp"
#include "orvex/dfu/upgrade.hpp"
#include "proto/json.hpp"
#include "proto/orvex/orvex_msg_builder.hpp"

namespace rdz::orvex::dfu {

namespace {

namespace op = orvex_proto;
constexpr const char* kTarget = kOtaTarget;
constexpr std::uint32_t kOtaChunk = 499;
constexpr std::chrono::milliseconds kPause{200};

asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kPause);
  co_await timer.async_wait(asio::use_awaitable);
}

op::UAppToMtr request(op::OtaCmd cmd) {
  op::UAppToMtr m;
  m.mutable_ota_operation_request()->set_cmd_code(cmd);
  return m;
}

enum class ChunkCase { FwInfo, FwData };

// Sends the chunk a response asks for; returns the end of the transfer when
// the offset cannot be served.
asio::awaitable<std::optional<DfuState>> send_chunk(Transfer& t, const op::MtrOtaResp& resp, ChunkCase which) {
  const std::uint32_t offset =
      resp.cmd_extra_info().has_next_offset_expected() ? resp.cmd_extra_info().next_offset_expected() : 0;
  const FirmwareInfo& info = t.image.info;
  if (offset == t.ctx.queued_offset) {
    // Already being sent: this response adds nothing.
    RDZ_INFO(kTarget, "in queue, ignore message, offset: {}", offset);
    co_return std::nullopt;
  }
  if (offset >= info.image_size) {
    RDZ_WARN(kTarget, "OTA offset exceeds file size, offset: {}", offset);
    co_return DfuState::Aborted;
  }
  const std::uint32_t len = std::min(info.image_size - offset, kOtaChunk);
  t.ctx.queued_offset = offset;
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

asio::awaitable<void> ota_task(Transfer t) {
  // Placeholder until the frame parser is in: the transfer cannot read replies.
  RDZ_ERROR(kOtaTarget, "protobuf OTA transfer is not available in this build");
  try {
    co_await end_transfer(t, DfuState::Aborted);
  } catch (...) {
  }
}

}  // namespace rdz::orvex::dfu
