#include "proto/message_builder.hpp"

#include <fmt/format.h>

#include <atomic>

#include "base/crc.hpp"
#include "proto/frame.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace rdz::proto {
namespace {
constexpr const char* kTarget = "ra_duvuvi_zaz::proto::msg_builder";

bool is_v2_family(MsgType t) { return t == MsgType::Wendle || t == MsgType::Pasko; }
}  // namespace

MessageBuilder::MessageBuilder(MsgType msg_type) : MessageBuilder(msg_type, Unlogged{}) {
  RDZ_DEBUG(kTarget, "{}", settings_text());
}

MessageBuilder::MessageBuilder(MsgType msg_type, Unlogged) : builder_type_(msg_type) {
  if (is_v2_family(msg_type)) {
    header_prefix_ = {'V', 'L', 'M', 'R', 0x02, static_cast<std::uint8_t>(msg_type)};
    header_version_ = 2;
  } else {
    header_prefix_ = {'V', 'l', 'M', 'p'};
    header_version_ = 0;
  }
}

std::string MessageBuilder::settings_text() const {
  const unsigned project_id = is_v2_family(builder_type_) ? static_cast<unsigned>(builder_type_) : 10u;
  return fmt::format("BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
                     msg_type_text(builder_type_), project_id, header_version_,
                     hex_byte_list(header_prefix_));
}

std::vector<std::uint8_t> MessageBuilder::build_frame(std::span<const std::uint8_t> payload,
                                                      std::uint8_t source,
                                                      std::uint8_t destination) const {
  if (payload.size() > kMaxFramePayload)
    throw Error(fmt::format("Payload of {} bytes does not fit in a frame (at most {})",
                            payload.size(), kMaxFramePayload));
  std::vector<std::uint8_t> frame;
  frame.reserve(header_prefix_.size() + 5 + payload.size() + 2);
  frame.insert(frame.end(), header_prefix_.begin(), header_prefix_.end());
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  if (header_version_ == 2) {
    frame.push_back(source);
    frame.push_back(destination);
    frame.push_back(third_module_byte_);
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  const std::uint16_t crc = base::crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// Made as the library loads, before a worker could be the first to ask: one
// made on first use would leave its static's guard held in a child forked
// meanwhile. The settings record waits for the first use, when a sink is there;
// the flag is a plain atomic, so a fork never copies it held.
namespace {
struct SharedBuilder {
  explicit SharedBuilder(MsgType t) : builder(t, MessageBuilder::Unlogged{}) {}
  MessageBuilder builder;
  std::atomic<bool> logged{false};

  const MessageBuilder& use() {
    if (!logged.load(std::memory_order_relaxed) && !logged.exchange(true))
      RDZ_DEBUG(kTarget, "{}", builder.settings_text());
    return builder;
  }
};
// Leaked on purpose, as every table a worker may read: one still sending
// during the exit must not find them destroyed.
SharedBuilder& g_orvex_builder = *new SharedBuilder(MsgType::Orvex);
SharedBuilder& g_wendle_builder = *new SharedBuilder(MsgType::Wendle);
SharedBuilder& g_pasko_builder = *new SharedBuilder(MsgType::Pasko);
}  // namespace

const MessageBuilder& orvex_msg_builder() { return g_orvex_builder.use(); }
const MessageBuilder& wendle_msg_builder() { return g_wendle_builder.use(); }
const MessageBuilder& pasko_msg_builder() { return g_pasko_builder.use(); }

}  // namespace rdz::proto
