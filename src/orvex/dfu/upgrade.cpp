/*
 * Starts a firmware upgrade of one hand and ends it. start_dfu reads and checks the image, locks
 * the hand's record and refuses unless admits_start allows it, then stores the callbacks and moves
 * to Starting. It asks the hand over Modbus to enter upgrade mode, closes the Modbus port, waits
 * wait_secs for OTA, opens the UpgradeLine and writes the first frame. A transfer coroutine on the
 * line's strand takes over from there. end_transfer, which that coroutine calls, closes the line,
 * frees the image, records the end state under the mutex and reports it.
 */
#include "orvex/dfu/upgrade.hpp"

#include <sys/stat.h>

#include <chrono>
#include <exception>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/system_name.hpp"
#include "orvex/config.hpp"
#include "orvex/dfu/target.hpp"
#include "orvex/ops/registers.hpp"
#include "proto/orvex/dfu_cmd_builder.hpp"
#include "proto/orvex/orvex_msg_builder.hpp"
#include "runtime/spawn.hpp"

namespace rdz::orvex::dfu {

namespace {

constexpr const char* kTarget = kOtaTarget;

// `wait_secs` from now, or the timer's furthest point when that is beyond it.
void expire_after_seconds(asio::steady_timer& timer, std::uint64_t secs) {
  using Clock = asio::steady_timer::clock_type;
  // Whole seconds left before the clock's furthest point; a longer wait saturates there instead of
  // overflowing the time point.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
  if (secs >= static_cast<std::uint64_t>(room.count()))
    timer.expires_at(Clock::time_point::max());
  else
    timer.expires_after(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs)));
}

void spawn_transfer(Transfer transfer, bool serial_dfu) {
  const auto strand = transfer.line->strand();
  // Only one of the two coroutines is created; the image kind already matched this choice.
  auto task = serial_dfu ? serial_dfu_task(std::move(transfer)) : ota_task(std::move(transfer));
  // The tasks catch everything themselves; this only keeps the runtime safe.
  runtime::spawn_task(strand, std::move(task), [](const std::exception_ptr&) {});
}

}  // namespace

asio::awaitable<void> start_dfu(modbus::ModbusCtx& ctx, std::uint8_t slave_id, std::string dfu_file_path,
                                std::uint64_t wait_secs, SharedCallback state_cb,
                                SharedCallback progress_cb, std::chrono::milliseconds silence_limit) {
  // Selects serial DFU or protobuf OTA, which decides the image checks, the wait, the baud rate
  // and the first frame.
  const bool serial_dfu = Config::is_modbus_v2();
  if (dfu_file_path.empty()) throw Error("file path is empty");
  struct stat st {};
  // A path names_nothing accepts and a failed stat are both reported as a missing file.
  if (base::names_nothing(dfu_file_path) || ::stat(dfu_file_path.c_str(), &st) != 0)
    throw Error("file not exists");
  // The image is read and checked before the hand is touched.
  FirmwareImage image =
      load_image(dfu_file_path, st.st_mode, serial_dfu ? ImageKind::SerialDfu : ImageKind::ProtobufOta);

  const std::string port_name = ctx.port_name();
  auto device = get_device(port_name, slave_id);
  // Held until start_dfu returns, so a second start for the same hand waits, then finds Starting
  // or later and is refused.
  auto guard = co_await device->mutex.lock();
  DfuCtx& record = device->dfu;
  if (!admits_start(record.state)) {
    RDZ_WARN(kTarget, "start_dfu, while dfu is not available for slave[{}], state: {}", slave_id,
             name_of(record.state));
    throw Error("dfu is not available");
  }
  RDZ_INFO(kTarget, "start_dfu for slave[{}]", slave_id);
  record.state_cb = std::make_shared<const StateCallback>(std::move(state_cb), slave_id);
  record.progress_cb = std::make_shared<const ProgressCallback>(std::move(progress_cb), slave_id);
  update_dfu_state(record, DfuState::Starting);

  // From here a failure leaves the record free again, without the caller's
  // callables (and all they hold); the raised error is the report.
  struct BackToIdle {
    DfuCtx& record;
    bool armed = true;
    // Any throw from the Modbus write, the port close, the open or the first write returns the
    // record to Idle and drops the callbacks.
    ~BackToIdle() {
      if (!armed) return;
      record.state = DfuState::Idle;
      release_callables(record);
    }
  } back_to_idle{record};

  if (serial_dfu) {
    RDZ_INFO(kTarget, "enter OTA mode for slave[{}]", slave_id);
  } else {
    Config::assert_is_modbus();
    RDZ_DEBUG(kTarget, "set OTA mode for slave[{}]", slave_id);
  }
  // Sent while the Modbus link still holds the port; only after close_serial can the upgrade line
  // open it.
  co_await ctx.write_single_register_once_to(slave_id, ops::kEnterOta, 1);

  RDZ_DEBUG(kTarget, "close modbus serial port");
  co_await ctx.close_serial();

  if (!serial_dfu) {
    RDZ_INFO(kTarget, "wait for device to enter OTA mode");
    // A wait of zero seconds skips the timer.
    if (wait_secs > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      expire_after_seconds(timer, wait_secs);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  RDZ_DEBUG(kTarget, "try open serial port: {}", port_name);
  auto line = co_await UpgradeLine::open(port_name, serial_dfu ? kSerialDfuBaud : kOtaBaud);

  const auto first = serial_dfu ? proto::orvex::build_device_info(slave_id)
                                : proto::orvex::encode_enter_ota_req();
  co_await line->write(first);

  // Disarmed only after the first frame went out; from here the transfer coroutine ends the record
  // through end_transfer.
  back_to_idle.armed = false;
  spawn_transfer(Transfer{device, std::move(line), std::move(image), record, slave_id, silence_limit}, serial_dfu);
}

asio::awaitable<void> end_transfer(Transfer& t, DfuState end) {
  // The line closes before the mutex is awaited, so the port is let go even while a start_dfu
  // holds the lock.
  if (t.line) t.line->close();
  t.line.reset();
  t.image = FirmwareImage{};
  {
    // The end state is written under the mutex, so the next start_dfu sees Completed or Aborted
    // and admits a new start.
    auto guard = co_await t.device->mutex.lock();
    t.device->dfu.state = end;
    release_callables(t.device->dfu);
  }
  update_dfu_state(t.ctx, end);
  // The end is the last report: reports already queued keep their callable
  // until delivered, nothing else does.
  release_callables(t.ctx);
}

}  // namespace rdz::orvex::dfu
