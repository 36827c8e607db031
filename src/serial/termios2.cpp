// termios2 lives in <asm/termbits.h>, which clashes with <termios.h>;
// it gets a translation unit of its own.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace rdz::serial::detail {

int set_baud_termios2(int fd, std::uint32_t baud_rate) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  tio.c_cflag &= ~(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = baud_rate;
  tio.c_ospeed = baud_rate;
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

bool get_baud_termios2(int fd, std::uint32_t& in_rate, std::uint32_t& out_rate) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  in_rate = tio.c_ispeed;
  out_rate = tio.c_ospeed;
  return true;
}

}  // namespace rdz::serial::detail
