/*
 * Loads a firmware image whole into memory and refuses it unless it is a regular file whose size
 * fits the transfer kind. A refusal is logged and thrown as rdz::Error. load_image checks the
 * caller's mode before any open, opens without blocking, checks the descriptor's own type again
 * and then reads up to the fstat size. For protobuf OTA it decodes the last kOtaTrailer bytes with
 * decode_trailer and checks the size they name against the file.
 */
#include "orvex/dfu/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/os_error.hpp"
#include "base/log.hpp"
#include "orvex/dfu/target.hpp"

namespace rdz::orvex::dfu {

namespace {

// Closes the descriptor however load_image leaves, so each refuse after the open still releases
// it; a failed open leaves a negative fd, which is not closed.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void refuse(const std::string& reason) {
  RDZ_ERROR(kOtaTarget, "Error loading ota file: {}", reason);
  throw Error(reason);
}

// Logs the open line, then refuse logs the load line as well, so an open failure leaves two
// entries with the same reason.
[[noreturn]] void refuse_open(const std::string& reason) {
  RDZ_ERROR(kOtaTarget, "Error opening ota file: {}", reason);
  refuse(reason);
}

// Most significant byte first: bytes 01 02 03 04 give 0x01020304.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

FirmwareInfo decode_trailer(const std::uint8_t* t) {
  FirmwareInfo info;
  info.image_size = be32(t);
  info.ota_version = (std::uint32_t{t[10]} << 8) | t[11];
  info.crc32 = be32(t + 16);
  return info;
}

FirmwareImage load_image(const std::string& path, mode_t mode, ImageKind kind) {
  // A FIFO or a device could block the open, or the reads, for ever.
  if (!S_ISREG(mode)) refuse_open("not a regular file");
  // The path may have been replaced since: the open cannot block, and what it
  // opened is checked again.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) refuse_open(base::os_error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) refuse_open(base::os_error(errno));
  // Checks what was actually opened, since the path may have been swapped after the caller's stat.
  if (!S_ISREG(st.st_mode)) refuse_open("not a regular file");

  const auto size = static_cast<std::uint64_t>(st.st_size);
  RDZ_INFO(kOtaTarget, "load_dfu_file, file_size: {}", size);
  const std::uint64_t least = kind == ImageKind::SerialDfu ? kDfuMinImage : kOtaMinImage;
  if (size < least) {
    RDZ_ERROR(kOtaTarget, "Error reading ota file, file_size: {}", size);
    refuse("File size too small");
  }
  // Sizes travel in 24 bits, so 16777216 bytes is refused and 16777215 is the largest accepted.
  if (kind == ImageKind::SerialDfu && size >= kDfuImageLimit)
    refuse(fmt::format("File size too large: {} bytes, at most {} travel", size, kDfuImageLimit - 1));
  if (kind == ImageKind::ProtobufOta && size > 0xFFFFFFFFull)
    refuse(fmt::format("File size too large: {} bytes", size));

  FirmwareImage image;
  image.bytes.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(file.fd, image.bytes.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(base::os_error(errno));
    // A zero read before the fstat size is reached means the file got shorter, which would leave
    // zeroed bytes in the image.
    if (n == 0) refuse(fmt::format("File shrank while read: {} of {} bytes", got, size));
    got += static_cast<std::size_t>(n);
  }
  if (kind == ImageKind::ProtobufOta) {
    // Size is at least kOtaMinImage (513) here, so the 20 trailer bytes start inside the buffer.
    image.info = decode_trailer(image.bytes.data() + size - kOtaTrailer);
    // The OTA transfer serves chunks up to image_size from these bytes, so a trailer naming
    // nothing or more than the file holds is refused.
    if (image.info.image_size == 0 || image.info.image_size > size)
      refuse(fmt::format("Invalid image size in trailer: {} (file has {} bytes)",
                         image.info.image_size, size));
  }
  return image;
}

}  // namespace rdz::orvex::dfu
