/*
 * Opens a serial device as a raw, exclusively locked, non-blocking descriptor and sets its rate.
 * The rate goes through a standard speed constant when one matches and through termios2 otherwise.
 * open_raw_port keeps the descriptor in FdGuard until every step succeeds, so each failure closes
 * it before throwing, and SerialPort then hands it to an Asio stream that owns it.
 */
#include "serial/serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/os_error.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/system_name.hpp"

namespace rdz::serial {

namespace detail {
int set_baud_termios2(int fd, std::uint32_t baud_rate);
bool get_baud_termios2(int fd, std::uint32_t& in_rate, std::uint32_t& out_rate);
}  // namespace detail

namespace {

constexpr const char* kTarget = log::kSerialPortTarget;

// B0 marks a rate with no constant, such as 250000, which set_baud_rate then sends through
// termios2.
speed_t standard_speed(std::uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

// Closes the descriptor on every throw out of open_raw_port; release() hands it to the caller and
// leaves -1, so nothing is closed.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

int set_baud_rate(int fd, std::uint32_t baud_rate) {
  // Zero is refused first, because it would map to B0 and reach termios2 as a rate of 0.
  if (baud_rate == 0) return EINVAL;
  speed_t speed = standard_speed(baud_rate);
  if (speed == B0) return detail::set_baud_termios2(fd, baud_rate);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return errno;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return errno;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
  return 0;
}

bool get_baud_rate(int fd, std::uint32_t& in_rate, std::uint32_t& out_rate) {
  return detail::get_baud_termios2(fd, in_rate, out_rate);
}

int open_raw_port(const std::string& port_name, std::uint32_t baud_rate) {
  const std::string shown = base::shown_name(port_name);
  // A name holding a NUL names no port: it fails as a missing one does.
  const bool named = !base::names_nothing(port_name);
  // O_NONBLOCK lets the Asio stream and read_now poll without blocking the thread, and O_NOCTTY
  // keeps the port from becoming the controlling terminal.
  FdGuard fd{named ? ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1};
  if (fd.fd < 0)
    throw Error(fmt::format("cannot open {}: {}", shown, base::os_error(named ? errno : ENOENT)));

  // flock binds root too, unlike TIOCEXCL; it goes with the descriptor.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK)
      throw Error(fmt::format("cannot open {}: port is busy (held open elsewhere)", shown));
    throw Error(fmt::format("cannot lock {}: {}", shown, base::os_error(err)));
  }

  termios tio{};
  // tcgetattr fails on a descriptor that is not a terminal.
  if (tcgetattr(fd.fd, &tio) != 0)
    throw Error(fmt::format("cannot open {}: not a serial port: {}", shown, base::os_error(errno)));
  // Sets raw mode, then 8 data bits, no parity, one stop bit and no hardware or software flow
  // control; CLOCAL ignores the modem status lines.
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // A read returns as soon as one byte is there, with no inter-byte timer.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd.fd, TCSANOW, &tio) != 0)
    throw Error(fmt::format("cannot configure {}: {}", shown, base::os_error(errno)));
  if (int err = set_baud_rate(fd.fd, baud_rate); err != 0)
    throw Error(fmt::format("cannot set baud rate {} on {}: {}", baud_rate, shown,
                            base::os_error(err)));

  // Best effort: a pseudo-terminal has no modem lines and refuses this.
  int dtr = TIOCM_DTR;
  if (ioctl(fd.fd, TIOCMBIS, &dtr) != 0)
    RDZ_DEBUG(kTarget, "DTR not asserted on {}: {}", shown, base::os_error(errno));

  // Drops bytes queued in either direction before setup finished.
  tcflush(fd.fd, TCIOFLUSH);
  return fd.release();
}

SerialPort::SerialPort(const asio::any_io_executor& executor, const std::string& port_name,
                       std::uint32_t baud_rate)
    : port_name_(port_name), baud_rate_(baud_rate), stream_(executor) {
  int fd = open_raw_port(port_name, baud_rate);
  asio::error_code ec;
  // Until assign succeeds the stream does not own the descriptor, so a failure closes it here.
  stream_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    throw Error(fmt::format("cannot register {} with the runtime: {}", port_name, base::error_words(ec)));
  }
}

void SerialPort::flush_input() {
  if (stream_.is_open()) tcflush(stream_.native_handle(), TCIFLUSH);
}

void SerialPort::close() {
  asio::error_code ec;
  stream_.close(ec);
}

}  // namespace rdz::serial
