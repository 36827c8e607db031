#pragma once
// The hand's serial upgrade frames: A5, device id, length n, command code,
// data, and a one-byte sum of everything before it. Multi-byte numbers are
// big-endian. The host builds commands; the hand answers each with a reply
// that repeats the command code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rdz::proto::orvex {

inline constexpr std::uint8_t kDfuStart = 0xA5;
inline constexpr std::size_t kDfuMaxN = 64;     // command code + data, in a command frame
inline constexpr std::size_t kDfuChunk = 60;    // bytes of image per transfer-data command
// The two bytes the hand's boot loader checks in a start-upgrade command,
// sent high byte first.
inline constexpr std::uint16_t kDfuUpgradePassword = 0x5AA5;

enum class DfuCommand : std::uint8_t {
  DeviceInfo = 0xF0,
  StartUpgrade = 0xF1,
  TransferData = 0xF2,
  TransferDone = 0xF3,
  ExitUpgrade = 0xF4,
};

// Exit-upgrade values.
inline constexpr std::uint8_t kExitLoadFailed = 3;
inline constexpr std::uint8_t kExitStartRefused = 4;

struct DfuRequest {
  DfuCommand command;
  std::vector<std::uint8_t> data;
};

// Throws rdz::Panic "DATA length exceeds 64 bytes" when code + data exceed 64.
std::vector<std::uint8_t> build_dfu_frame(const DfuRequest& request, std::uint8_t device_id);

std::vector<std::uint8_t> build_device_info(std::uint8_t device_id);
// Only the low 24 bits of the size travel.
std::vector<std::uint8_t> build_start_upgrade(std::uint8_t device_id, std::uint64_t image_size);
// Low 24 bits of the offset, then the chunk (1 to 60 bytes).
std::vector<std::uint8_t> build_transfer_data(std::uint8_t device_id, std::uint32_t offset,
                                              std::span<const std::uint8_t> chunk);
std::vector<std::uint8_t> build_transfer_done(std::uint8_t device_id, std::uint32_t crc);
std::vector<std::uint8_t> build_exit_upgrade(std::uint8_t device_id, std::uint8_t value);

namespace dfu_response {
struct DeviceInfo {
  std::uint8_t device_id;
  std::string firmware_version;
  std::string hardware_version;
};
struct StartUpgrade {
  std::uint8_t device_id;
  std::uint8_t status;
};
struct TransferData {
  std::uint8_t device_id;
  std::uint32_t next_offset;
};
struct TransferDone {
  std::uint8_t device_id;
  std::uint8_t status;
};
struct ExitUpgrade {
  std::uint8_t device_id;
  std::uint8_t status;
};
}  // namespace dfu_response

using DfuResponse = std::variant<dfu_response::DeviceInfo, dfu_response::StartUpgrade,
                                 dfu_response::TransferData, dfu_response::TransferDone,
                                 dfu_response::ExitUpgrade>;

struct DfuParse {
  std::optional<DfuResponse> response;
  const char* error = nullptr;  // set when refused
};

// Reads exactly one frame that fills `bytes`; the error texts are fixed.
DfuParse parse_dfu_response(std::span<const std::uint8_t> bytes);

// The one-byte sum the frames end with.
std::uint8_t dfu_checksum(std::span<const std::uint8_t> bytes);

// Cuts replies out of a byte stream that may split or merge them and may
// carry corrupt copies. At each A5 it waits for n + 4 bytes and checks the
// sum. A good frame is taken whole. A failed sum is handed out too, so that
// its refusal is seen, but only its A5 is dropped: the search goes on inside
// it. A later A5 that already begins a whole frame with a good sum goes
// ahead of one still waiting (a corrupt length byte cannot hold a good reply
// back).
class DfuReplyBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The next whole frame, in stream order, or none while more bytes are
  // needed. Its sum may be wrong: parse_dfu_response refuses it.
  std::optional<std::vector<std::uint8_t>> next();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  // Length of a whole, good frame starting at `at`; 0 when there is none yet,
  // -1 when the frame there is whole and its sum is wrong.
  long frame_at(std::size_t at) const;
  void compact();

  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

}  // namespace rdz::proto::orvex
