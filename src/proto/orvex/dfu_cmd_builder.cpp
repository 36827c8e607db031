/*
 * Builds and checks the hand's serial upgrade frames. Each command builder packs its data and
 * passes it to build_dfu_frame, which adds the header and the trailing sum. parse_dfu_response
 * checks one complete reply and turns it into a typed response. DfuReplyBuffer sits between the
 * serial stream and that parser: append adds bytes, next cuts out one candidate frame at a time,
 * and space held by frames already handed out is reclaimed on the following append.
 */
#include "proto/orvex/dfu_cmd_builder.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace rdz::proto::orvex {

namespace {
// Bytes needed before the length byte can be read.
constexpr std::size_t kHeader = 3;  // A5, device id, n

std::uint32_t be24(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}
void push_be24(std::vector<std::uint8_t>& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
std::string version_text(std::span<const std::uint8_t> b) {
  return fmt::format("{}.{}.{}", b[0], b[1], b[2]);
}
}  // namespace

std::uint8_t dfu_checksum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  // The sum wraps modulo 256 through the final cast: bytes A5 01 01 F0 add to 407, giving 0x97.
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum);
}

std::vector<std::uint8_t> build_dfu_frame(const DfuRequest& request, std::uint8_t device_id) {
  // n counts the command code plus data, and the frame is n + 4 bytes once A5, device id, n and
  // the sum are added. The check comes before the cast, so n always fits its byte.
  const std::size_t n = 1 + request.data.size();
  if (n > kDfuMaxN) throw Panic("DATA length exceeds 64 bytes");
  std::vector<std::uint8_t> frame;
  frame.reserve(n + 4);
  frame.push_back(kDfuStart);
  frame.push_back(device_id);
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.push_back(static_cast<std::uint8_t>(request.command));
  frame.insert(frame.end(), request.data.begin(), request.data.end());
  // The sum covers every byte already pushed, the A5 included.
  frame.push_back(dfu_checksum(frame));
  return frame;
}

std::vector<std::uint8_t> build_device_info(std::uint8_t device_id) {
  // With no data n is 1, so device id 1 gives A5 01 01 F0 97.
  return build_dfu_frame({DfuCommand::DeviceInfo, {}}, device_id);
}

std::vector<std::uint8_t> build_start_upgrade(std::uint8_t device_id, std::uint64_t image_size) {
  std::vector<std::uint8_t> data;
  // Sizes of 16 MiB and up are cut to 24 bits: 0x01000010 is sent as 00 00 10.
  push_be24(data, image_size & 0xFFFFFF);
  data.push_back(static_cast<std::uint8_t>(kDfuUpgradePassword >> 8));
  data.push_back(static_cast<std::uint8_t>(kDfuUpgradePassword & 0xFF));
  data.push_back(static_cast<std::uint8_t>(kDfuChunk));
  return build_dfu_frame({DfuCommand::StartUpgrade, std::move(data)}, device_id);
}

std::vector<std::uint8_t> build_transfer_data(std::uint8_t device_id, std::uint32_t offset,
                                              std::span<const std::uint8_t> chunk) {
  std::vector<std::uint8_t> data;
  data.reserve(3 + chunk.size());
  push_be24(data, offset & 0xFFFFFF);
  // With the three offset bytes, a chunk longer than 60 pushes n past 64 and build_dfu_frame
  // throws.
  data.insert(data.end(), chunk.begin(), chunk.end());
  return build_dfu_frame({DfuCommand::TransferData, std::move(data)}, device_id);
}

std::vector<std::uint8_t> build_transfer_done(std::uint8_t device_id, std::uint32_t crc) {
  std::vector<std::uint8_t> data{static_cast<std::uint8_t>(crc >> 24),
                                 static_cast<std::uint8_t>(crc >> 16),
                                 static_cast<std::uint8_t>(crc >> 8),
                                 static_cast<std::uint8_t>(crc)};
  return build_dfu_frame({DfuCommand::TransferDone, std::move(data)}, device_id);
}

std::vector<std::uint8_t> build_exit_upgrade(std::uint8_t device_id, std::uint8_t value) {
  return build_dfu_frame({DfuCommand::ExitUpgrade, {value}}, device_id);
}

DfuParse parse_dfu_response(std::span<const std::uint8_t> bytes) {
  using namespace dfu_response;
  if (bytes.size() < 4) return {{}, "Response too short"};
  if (bytes[0] != kDfuStart) return {{}, "Invalid frame header"};
  // n + 4 must equal the whole span, so extra or missing bytes are refused before the sum is
  // checked.
  if (bytes.size() != std::size_t{bytes[2]} + 4) return {{}, "Length mismatch"};
  if (dfu_checksum(bytes.first(bytes.size() - 1)) != bytes.back()) return {{}, "Checksum mismatch"};
  const std::uint8_t n = bytes[2];
  if (n == 0) return {{}, "No data in response"};
  const std::uint8_t id = bytes[1];
  // Data after the command code, without the sum; each case below needs n to be one more than the
  // number of bytes it reads.
  const auto data = bytes.subspan(4, n - 1);
  switch (bytes[3]) {
    case 0xF0:
      if (n < 7) return {{}, "Invalid device info response"};
      // Firmware version, then hardware version, three bytes each, written as dotted decimal: 01
      // 02 03 gives "1.2.3".
      return {DeviceInfo{id, version_text(data.first(3)), version_text(data.subspan(3, 3))}, nullptr};
    case 0xF1:
      if (n < 2) return {{}, "Invalid start upgrade response"};
      return {StartUpgrade{id, data[0]}, nullptr};
    case 0xF2:
      if (n < 4) return {{}, "Invalid transfer data response"};
      return {TransferData{id, be24(data)}, nullptr};
    case 0xF3:
      if (n < 2) return {{}, "Invalid transfer done response"};
      return {TransferDone{id, data[0]}, nullptr};
    case 0xF4:
      if (n < 2) return {{}, "Invalid exit upgrade response"};
      return {ExitUpgrade{id, data[0]}, nullptr};
    default:
      return {{}, "Unknown command type"};
  }
}

void DfuReplyBuffer::append(std::span<const std::uint8_t> bytes) {
  // Drops the bytes before pos_ first, so frames already returned do not pile up in buf_.
  compact();
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

long DfuReplyBuffer::frame_at(std::size_t at) const {
  const std::size_t have = buf_.size() - at;
  if (have < kHeader) return 0;
  const std::size_t len = std::size_t{buf_[at + 2]} + 4;
  if (have < len) return 0;
  const std::span<const std::uint8_t> frame(buf_.data() + at, len);
  if (dfu_checksum(frame.first(len - 1)) != frame.back()) return -1;
  return static_cast<long>(len);
}

std::optional<std::vector<std::uint8_t>> DfuReplyBuffer::next() {
  for (;;) {
    while (pos_ < buf_.size() && buf_[pos_] != kDfuStart) ++pos_;
    if (pos_ == buf_.size()) return std::nullopt;
    const long here = frame_at(pos_);
    if (here != 0) {
      // A corrupt frame still spans n + 4 bytes for the copy.
      const std::size_t len = here > 0 ? static_cast<std::size_t>(here) : std::size_t{buf_[pos_ + 2]} + 4;
      std::vector<std::uint8_t> frame(buf_.begin() + static_cast<long>(pos_),
                                      buf_.begin() + static_cast<long>(pos_ + len));
      // A corrupt copy: the search goes on from its next byte.
      pos_ += here > 0 ? len : 1;
      return frame;
    }
    // Incomplete here: a later A5 that already begins a whole good frame wins.
    std::size_t later = pos_ + 1;
    for (; later < buf_.size(); ++later)
      if (buf_[later] == kDfuStart && frame_at(later) > 0) break;
    // No later good frame: pos_ stays on the waiting A5, so the next append can complete it.
    if (later == buf_.size()) return std::nullopt;
    pos_ = later;
  }
}

void DfuReplyBuffer::compact() {
  if (pos_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos_));
  pos_ = 0;
}

}  // namespace rdz::proto::orvex
