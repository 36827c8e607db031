#pragma once
// A serial port opened for raw 8N1 byte I/O on an Asio executor.
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <string>

namespace rdz::serial {

// Opens `port_name` raw 8N1 at any baud rate, no flow control, VMIN=1/VTIME=0,
// DTR asserted where the device allows it. The port is held exclusively (flock):
// a second open of the same port fails until the first is closed.
// Throws rdz::Error naming the port and the system's reason.
class SerialPort {
 public:
  SerialPort(const asio::any_io_executor& executor, const std::string& port_name,
             std::uint32_t baud_rate);
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& port_name() const { return port_name_; }
  std::uint32_t baud_rate() const { return baud_rate_; }
  bool is_open() const { return stream_.is_open(); }

  asio::posix::stream_descriptor& stream() { return stream_; }

  // Drops whatever the kernel holds unread in the input queue.
  void flush_input();
  // Closes the descriptor (which also drops the lock); closing twice is harmless.
  void close();

 private:
  std::string port_name_;
  std::uint32_t baud_rate_;
  asio::posix::stream_descriptor stream_;
};

// The low-level steps, apart so that tests and the upgrade path can reuse them.
// Returns the open descriptor or throws rdz::Error.
int open_raw_port(const std::string& port_name, std::uint32_t baud_rate);
// Sets the line rate, via termios2 for rates without a Bxxx constant.
// Returns 0 or an errno value.
int set_baud_rate(int fd, std::uint32_t baud_rate);
// Reads back the input and output rates the driver holds; false on failure.
bool get_baud_rate(int fd, std::uint32_t& in_rate, std::uint32_t& out_rate);

}  // namespace rdz::serial
