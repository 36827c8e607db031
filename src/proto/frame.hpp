#pragma once
// The frame layout shared by every device family: prefix, length, optional
// module bytes, payload, CRC. Header version 0 (the hand) is word-aligned and
// CRC-32 protected; versions 1 and 2 carry a CRC-16/MODBUS.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/msg_type.hpp"

namespace rdz::proto {

struct FrameSettings {
  MsgType type;
  std::vector<std::uint8_t> header_prefix;
  std::uint8_t header_version;
  std::uint8_t header_length;  // bytes before the payload, prefix included
  std::uint8_t project_id;
};

// Settings of one family; every MsgType member has them.
const FrameSettings& frame_settings(MsgType type);

// "[56, 4c, 4d, 52, 2, c]": lower-case hex without leading zeros.
std::string hex_byte_list(std::span<const std::uint8_t> bytes);
// "ParserType: Pasko, Project ID: 0xc, Header version: 2, header_prefix: [...]".
std::string parser_settings_text(const FrameSettings& settings);

// Offset of the 16-bit length field.
inline std::size_t length_offset(const FrameSettings& s) {
  return s.header_version == 0 ? 6 : s.header_prefix.size();
}

// Whole-frame length from a buffer starting with the prefix, or none while the
// length bytes have not arrived.
std::optional<std::size_t> expected_frame_length(const FrameSettings& s,
                                                 std::span<const std::uint8_t> buf);

// Zero bytes after a version-0 payload so that header + payload is word-aligned.
inline std::size_t v0_padding(std::size_t header_length, std::size_t payload_length) {
  return (4 - (header_length + payload_length) % 4) % 4;
}

// Checks the CRC of a complete frame of exactly expected_frame_length bytes.
bool frame_crc_ok(const FrameSettings& s, std::span<const std::uint8_t> frame);

// The payload of a complete frame.
std::span<const std::uint8_t> frame_payload(const FrameSettings& s,
                                            std::span<const std::uint8_t> frame);

struct ModulePair {
  std::uint8_t source;
  std::uint8_t destination;
};
// Source and destination of a complete frame; none for version 1 (no module bytes).
std::optional<ModulePair> frame_modules(const FrameSettings& s, std::span<const std::uint8_t> frame);

}  // namespace rdz::proto
