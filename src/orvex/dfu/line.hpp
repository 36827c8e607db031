#pragma once
// The upgrade's own serial line, opened once the Modbus link has let the
// port go. One transfer coroutine reads and writes it, on the line's strand.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/async_mutex.hpp"
#include "serial/serial_stream.hpp"

namespace rdz::orvex::dfu {

class UpgradeLine {
 public:
  // Opens `port_name` at `baud_rate` on a new strand of the runtime and holds
  // both halves for the transfer; throws rdz::Error.
  static asio::awaitable<std::shared_ptr<UpgradeLine>> open(const std::string& port_name,
                                                            std::uint32_t baud_rate);
  UpgradeLine(asio::strand<asio::any_io_executor> strand, serial::SerialHalves halves);
  ~UpgradeLine();
  UpgradeLine(const UpgradeLine&) = delete;
  UpgradeLine& operator=(const UpgradeLine&) = delete;

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // Writes the whole frame; a failure is logged and thrown as rdz::Error
  // "Failed to write to serial port: " + the cause, which ends the transfer
  // at once (a frame that did not go out gets no answer to wait for).
  asio::awaitable<void> write(std::span<const std::uint8_t> frame);

  struct Read {
    std::size_t bytes = 0;  // 0 with no error: the end of the stream
    std::error_code error;
    bool silent = false;    // the deadline passed with nothing on the line
  };
  // Waits until at least one byte arrives, the stream ends, it fails, or
  // `deadline` passes; bytes on the line when it passes are read, not silence.
  asio::awaitable<Read> read(std::span<std::uint8_t> into, std::chrono::steady_clock::time_point deadline);

  // Releases the descriptor (and with it the port); harmless twice.
  void close();

 private:
  asio::strand<asio::any_io_executor> strand_;
  serial::SerialHalves halves_;
  AsyncMutex::Guard reading_, writing_;
};

}  // namespace rdz::orvex::dfu
