#pragma once
// Frame settings for requests to one family, and the version-2 frame writer
// that the cap's and the kit's request builders use.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/msg_type.hpp"

namespace rdz::proto {

class MessageBuilder {
 public:
  // Logs the settings text at debug level. Accepts every family: only the cap
  // and the kit get version-2 settings, every other family the hand's prefix.
  explicit MessageBuilder(MsgType msg_type);
  // The same settings, not logged: for the shared builders, made as the
  // library loads and logged at their first use.
  struct Unlogged {};
  MessageBuilder(MsgType msg_type, Unlogged);

  // prefix, little-endian length, [source, destination, 0 for version 2],
  // payload, CRC-16/MODBUS little-endian. Throws rdz::Error for a payload the
  // 16-bit length field cannot describe (above 65535 bytes).
  std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> payload, std::uint8_t source,
                                        std::uint8_t destination) const;

  const std::vector<std::uint8_t>& header_prefix() const { return header_prefix_; }
  MsgType builder_type() const { return builder_type_; }
  std::uint8_t header_version() const { return header_version_; }
  std::uint8_t third_module_byte() const { return third_module_byte_; }
  // "BuilderType: Pasko, Project ID: 0xc, Header version: 2, header_prefix: [...]"
  std::string settings_text() const;

 private:
  std::vector<std::uint8_t> header_prefix_;
  MsgType builder_type_;
  std::uint8_t header_version_;
  std::uint8_t third_module_byte_ = 0;
};

// The process-wide builders, made as the library loads and never changed; each
// logs its settings text once, at its first use.
const MessageBuilder& orvex_msg_builder();
const MessageBuilder& wendle_msg_builder();
const MessageBuilder& pasko_msg_builder();

inline constexpr std::size_t kMaxFramePayload = 65535;

}  // namespace rdz::proto
