/*
 * Owns the serial line of one upgrade transfer. open makes a new strand on the runtime executor,
 * opens the port on it and takes the reader lock and then the writer lock, keeping both guards in
 * the line. write sends whole frames and throws on failure. read polls first and then waits for
 * readiness or the deadline. close drops the streams, the guards and the halves, and the
 * destructor calls it.
 */
#include "orvex/dfu/line.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "orvex/dfu/target.hpp"
#include "runtime/runtime.hpp"
#include "serial/read_now.hpp"
#include "serial/serial_stream.hpp"

namespace rdz::orvex::dfu {

namespace {
// Yields (error_code, count) instead of throwing, so write can log and wrap the cause itself.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<UpgradeLine>> UpgradeLine::open(const std::string& port_name,
                                                                 std::uint32_t baud_rate) {
  auto strand = asio::make_strand(asio::any_io_executor(runtime::executor()));
  auto line = std::make_shared<UpgradeLine>(strand, serial::open_serial_port(strand, port_name, baud_rate));
  line->reading_ = co_await line->halves_.reader->lock.lock();
  line->writing_ = co_await line->halves_.writer->lock.lock();
  co_return line;
}

UpgradeLine::UpgradeLine(asio::strand<asio::any_io_executor> strand, serial::SerialHalves halves)
    : strand_(std::move(strand)), halves_(std::move(halves)) {}

UpgradeLine::~UpgradeLine() { close(); }

asio::awaitable<void> UpgradeLine::write(std::span<const std::uint8_t> frame) {
  // Once close has dropped the writer, a write fails with this cause instead of touching a null
  // half.
  std::string cause = "port closed";
  if (halves_.writer) {
    auto [ec, n] = co_await asio::async_write(halves_.writer->stream,
                                              asio::buffer(frame.data(), frame.size()), kTuple);
    (void)n;
    if (!ec) co_return;
    cause = base::error_text(ec);
  }
  RDZ_ERROR(kOtaTarget, "{}{}", serial::kWriteFailed, cause);
  throw Error(serial::kWriteFailed + cause);
}

asio::awaitable<UpgradeLine::Read> UpgradeLine::read(std::span<std::uint8_t> into,
                                                     std::chrono::steady_clock::time_point deadline) {
  // A closed line reads as the end of the stream: zero bytes, no error, not silent.
  if (!halves_.reader) co_return Read{0, {}, false};
  auto& stream = halves_.reader->stream;
  // Bound to the line's strand; wait_readable reports Due once it fires at `deadline`.
  asio::steady_timer timer(strand_, deadline);
  for (bool due = false;;) {
    // Read without waiting, once more when the deadline passed: what the line
    // holds then came in time, however late the timer's handler ran.
    const serial::ReadNow got = serial::read_now(stream, into);
    if (got.bytes > 0) co_return Read{got.bytes, {}, false};
    // End of file is returned like a plain end of stream, without its error code.
    if (got.error == asio::error::eof) co_return Read{0, {}, false};
    if (got.error) co_return Read{0, got.error, false};
    // Silence is reported only when the read made after the timer fired finds nothing.
    if (due) co_return Read{0, {}, true};
    switch (co_await serial::wait_readable(stream, timer)) {
      case serial::Woken::Readable:
        break;
      case serial::Woken::Due:
        due = true;
        break;
      case serial::Woken::Cancelled:
        // Cancellation of the wait is returned as operation_aborted rather than thrown.
        co_return Read{0, asio::error::operation_aborted, false};
    }
  }
}

void UpgradeLine::close() {
  // Both halves go: the port closes with its last descriptor.
  std::error_code ignored;
  if (halves_.reader) halves_.reader->stream.close(ignored);
  if (halves_.writer) halves_.writer->stream.close(ignored);
  // A second close finds both halves null, so only these unlocks run again.
  reading_.unlock();
  writing_.unlock();
  halves_.reader.reset();
  halves_.writer.reset();
}


}  // namespace rdz::orvex::dfu
