/*
 * Holds one FrameSettings per device family, built once, and reads frames with them. A reader
 * calls expected_frame_length on the bytes received so far; once that many bytes are in hand it
 * calls frame_crc_ok, frame_payload and frame_modules, which index the frame without range checks.
 * Version 0 stores its length and CRC-32 big-endian, while versions 1 and 2 store length and
 * CRC-16 little-endian.
 */
#include "proto/frame.hpp"

#include <fmt/format.h>

#include <array>

#include "base/crc.hpp"

namespace rdz::proto {
namespace {

// Fields in order are type, prefix, header version, header length and project id, and the project
// id is always the enum's numeric value.
FrameSettings make_settings(MsgType type) {
  const auto id = static_cast<std::uint8_t>(type);
  const std::vector<std::uint8_t> vlmr = {'V', 'L', 'M', 'R'};
  auto with = [&](std::initializer_list<std::uint8_t> tail) {
    auto p = vlmr;
    p.insert(p.end(), tail);
    return p;
  };
  switch (type) {
    case MsgType::Talvenn:
      return {type, with({0x00, 0x00}), 0, 0, id};
    case MsgType::Orvex:
      // Four-byte prefix, then module bytes at 4 and 5, length at 6 and 7, and payload at 8.
      return {type, {'V', 'l', 'M', 'p'}, 0, 8, id};
    case MsgType::Pirelo:
    case MsgType::Quendar:
    case MsgType::QuendarV1_5:
    case MsgType::Sorvik:
    case MsgType::SorvikV2:
      // Six-byte prefix, so the length sits at bytes 6 and 7 and the payload starts at 8.
      return {type, with({0x01, id}), 1, 8, id};
    case MsgType::Wendle:
    case MsgType::Pasko:
      // Six-byte prefix: length at 6 and 7, module bytes at 8 and 9, payload at 11.
      return {type, with({0x02, id}), 2, 11, id};
    case MsgType::Ulmeth:
    case MsgType::Yessa:
    case MsgType::KIV:
    case MsgType::Naltor:
    case MsgType::Drimmel:
    case MsgType::Fenwyth:
    case MsgType::Ombrel:
      // Seven-byte prefix: length at 7 and 8, module bytes at 9 and 10, payload at 12.
      return {type, with({0x02, id, 0x01}), 2, 12, id};
  }
  // Reached only for a value not named in the switch; it yields an empty prefix.
  return {type, {}, 0, 0, id};
}

// Leaked on purpose: a worker still parsing during the exit reads it after
// static destructors would have run.
const std::array<FrameSettings, 17>& all_settings() {
  // The lambda runs on the first call, and function-local static initialization runs it once even
  // when several threads call together.
  static const auto* table = [] {
    auto* t = new std::array<FrameSettings, 17>{};
    for (MsgType m : kAllMsgTypes) (*t)[static_cast<std::size_t>(m)] = make_settings(m);
    return t;
  }();
  return *table;
}

}  // namespace

const FrameSettings& frame_settings(MsgType type) {
  // Indexed by the enum's numeric value with no range check, so the value must be below 17.
  return all_settings()[static_cast<std::size_t>(type)];
}

std::string hex_byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:x}", bytes[i]);
  }
  out += ']';
  return out;
}

std::string parser_settings_text(const FrameSettings& s) {
  return fmt::format("ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
                     msg_type_text(s.type), s.project_id, s.header_version,
                     hex_byte_list(s.header_prefix));
}

std::optional<std::size_t> expected_frame_length(const FrameSettings& s,
                                                 std::span<const std::uint8_t> buf) {
  const std::size_t off = length_offset(s);
  if (buf.size() < off + 2) return std::nullopt;
  if (s.header_version == 0) {
    // For example, header 8 and length 5 give 3 padding bytes and a total of 8 + 5 + 3 + 4 = 20.
    const std::size_t n = std::size_t{buf[off]} << 8 | buf[off + 1];
    return s.header_length + n + v0_padding(s.header_length, n) + 4;
  }
  // Low byte first: 0x0A 0x00 with header 8 gives 8 + 10 + 2 = 20.
  const std::size_t n = std::size_t{buf[off]} | std::size_t{buf[off + 1]} << 8;
  return s.header_length + n + 2;
}

bool frame_crc_ok(const FrameSettings& s, std::span<const std::uint8_t> frame) {
  const std::size_t e = frame.size();
  if (s.header_version == 0) {
    if (e < 4) return false;
    const std::uint32_t got = std::uint32_t{frame[e - 4]} << 24 | std::uint32_t{frame[e - 3]} << 16 |
                              std::uint32_t{frame[e - 2]} << 8 | frame[e - 1];
    // The CRC-32 covers everything before its own four bytes, padding included.
    return got == base::stm32_crc32(frame.first(e - 4));
  }
  if (e < 2) return false;
  const std::uint16_t got = static_cast<std::uint16_t>(frame[e - 2] | frame[e - 1] << 8);
  return got == base::crc16_modbus(frame.first(e - 2));
}

std::span<const std::uint8_t> frame_payload(const FrameSettings& s,
                                            std::span<const std::uint8_t> frame) {
  const std::size_t off = length_offset(s);
  if (s.header_version == 0) {
    const std::size_t n = std::size_t{frame[off]} << 8 | frame[off + 1];
    // Padding and CRC are left out, and the frame must hold header_length + n bytes.
    return frame.subspan(s.header_length, n);
  }
  const std::size_t n = std::size_t{frame[off]} | std::size_t{frame[off + 1]} << 8;
  return frame.subspan(s.header_length, n);
}

std::optional<ModulePair> frame_modules(const FrameSettings& s, std::span<const std::uint8_t> frame) {
  // Version 0 keeps the pair at fixed bytes, destination at 4 and source at 5.
  if (s.header_version == 0) return ModulePair{frame[5], frame[4]};
  if (s.header_version == 2) {
    const std::size_t off = length_offset(s) + 2;
    return ModulePair{frame[off], frame[off + 1]};
  }
  return std::nullopt;
}

}  // namespace rdz::proto
