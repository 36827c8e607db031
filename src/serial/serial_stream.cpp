/*
 * Opens a port once and splits it into two Asio streams over dup()'d descriptors, so a listener
 * and writers each hold their own half and its lock. listen_serial_stream reads the reader half in
 * a loop and passes each chunk to the sink. It stops at end of stream, on a read error or on an
 * exception, and then marks `ended`.
 */
#include "serial/serial_stream.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/os_error.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/thread_exit.hpp"
#include "serial/serial_port.hpp"

namespace rdz::serial {

namespace {
constexpr const char* kTarget = log::kSerialPortTarget;
}

SerialHalf::SerialHalf(const asio::any_io_executor& executor, int fd, std::string name)
    : port_name(std::move(name)), stream(executor) {
  asio::error_code ec;
  // If assign fails the stream never took the descriptor, so it is closed here before throwing.
  stream.assign(fd, ec);
  if (ec) {
    ::close(fd);
    throw Error(fmt::format("cannot register {} with the runtime: {}", port_name, base::error_words(ec)));
  }
}

SerialHalves open_serial_port(const asio::any_io_executor& executor, const std::string& port_name,
                              std::uint32_t baud_rate) {
  const int fd = open_raw_port(port_name, baud_rate);
  const int write_fd = ::dup(fd);
  if (write_fd < 0) {
    const int err = errno;
    ::close(fd);
    throw Error(fmt::format("cannot open {}: {}", port_name,
                            base::os_error(err)));
  }
  SerialHalves halves;
  try {
    // The reader's constructor closes fd itself when it throws, so only write_fd is left to close
    // here.
    halves.reader = std::make_shared<SerialHalf>(executor, fd, port_name);
  } catch (...) {
    rethrow_thread_exit();
    ::close(write_fd);
    throw;
  }
  // A throw here closes write_fd in the constructor and drops the only reference to the reader,
  // whose stream closes fd.
  halves.writer = std::make_shared<SerialHalf>(executor, write_fd, port_name);
  RDZ_INFO(kTarget, "Connected to port: {}", port_name);
  return halves;
}

asio::awaitable<void> write_all(SerialHalf& writer, std::span<const std::uint8_t> data) {
  co_await asio::async_write(writer.stream, asio::buffer(data.data(), data.size()),
                             asio::use_awaitable);
}

asio::awaitable<void> listen_serial_stream(SerialReader reader, ChunkSink sink,
                                           std::shared_ptr<std::atomic<bool>> ended) {
  try {
    // The lock is held for the listener's whole life, so a second listener on the same reader
    // waits until this one ends.
    auto guard = co_await reader->lock.lock();
    std::array<std::uint8_t, kSerialReadSize> buffer{};
    for (;;) {
      asio::error_code ec;
      const std::size_t n = co_await reader->stream.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      // A zero-byte read without an error is treated like eof.
      if (ec == asio::error::eof || (!ec && n == 0)) {
        RDZ_WARN(kTarget, "serial_read EOF, end of stream");
        RDZ_INFO(kTarget, "listen_serial_stream, end of loop");
        break;
      }
      if (ec) {
        RDZ_ERROR(kTarget, "failed to read from serial port: {}", base::error_text(ec));
        break;
      }
      RDZ_TRACE(kTarget, "serial_read, {} bytes", n);
      // The span points into the local buffer and is overwritten by the next read, so the sink
      // must copy what it keeps.
      sink(std::span<const std::uint8_t>(buffer.data(), n));
    }
  } catch (const std::exception& e) {
    RDZ_ERROR(kTarget, "serial listener failed: {}", e.what());
  } catch (...) {
    rethrow_thread_exit();
    RDZ_ERROR(kTarget, "serial listener failed");
  }
  // This runs after every way out of the try, including caught exceptions, and before the sink
  // parameter is destroyed.
  if (ended) ended->store(true);
}

}  // namespace rdz::serial
