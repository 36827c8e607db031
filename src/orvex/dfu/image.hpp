#pragma once
// Firmware images: read once, checked before anything is written to the hand.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rdz::orvex::dfu {

inline constexpr std::uint64_t kDfuMinImage = 61;            // serial DFU: one whole chunk and more
inline constexpr std::uint64_t kDfuImageLimit = 1ull << 24;  // serial DFU sizes travel in 24 bits
inline constexpr std::uint64_t kOtaMinImage = 513;           // protobuf OTA
inline constexpr std::size_t kOtaTrailer = 20;

// What the OTA trailer says of the image.
struct FirmwareInfo {
  std::uint32_t ota_version = 0;
  std::uint32_t image_size = 0;
  std::uint32_t crc32 = 0;
  bool operator==(const FirmwareInfo&) const = default;
};

struct FirmwareImage {
  std::vector<std::uint8_t> bytes;
  FirmwareInfo info;  // OTA only
};

enum class ImageKind { SerialDfu, ProtobufOta };

// The trailer fields: size big-endian at 0..3, version at 10..11, CRC at 16..19.
FirmwareInfo decode_trailer(const std::uint8_t* trailer);

// Opens, reads and checks the image. `mode` is the path's file type as the
// caller read it: anything but a regular file is refused before any open.
// Logs the load lines on the upgrade target and throws rdz::Error with the
// reason ("not a regular file", "File size too small", the open error's text,
// or a short reason) when the image cannot serve.
FirmwareImage load_image(const std::string& path, mode_t mode, ImageKind kind);

}  // namespace rdz::orvex::dfu
