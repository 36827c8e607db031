#include "proto/message_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "base/crc.hpp"
#include "base/log.hpp"

namespace rdz::proto {
namespace {

constexpr const char* kTarget = "ra_duvuvi_zaz::proto::msg_parser";
constexpr const char* kWendleTarget = "ra_duvuvi_zaz::proto::wendle::msg_builder";

// "[56, 4c, 0a]": whole buffers and frames, two digits per byte.
std::string hex2_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

bool debug_enabled() {
  return log::passes_ceiling(log::Level::Debug) && log::enabled(log::Level::Debug, kTarget);
}

}  // namespace

MessageParser::MessageParser(std::string device_id, MsgType msg_type)
    : device_id_(std::move(device_id)), settings_(&frame_settings(msg_type)) {
  buf_.reserve(kBufferMaxSize);
  auto [tx, rx] = broadcast<ParsedPair>(kChannelCapacity);
  sender_ = std::move(tx);
  kept_ = std::make_shared<const MessageReceiver>(std::move(rx));
  RDZ_DEBUG(kTarget, "{}", parser_settings_text(*settings_));
}

MessageParser::MessageParser(const MessageParser& o)
    : device_id_(o.device_id_),
      settings_(o.settings_),
      start_(0),
      expected_(o.expected_),
      fed_(o.buffered()),
      sender_(o.sender_),
      kept_(o.kept_),
      json_required_(o.json_required_) {
  const auto held = o.view();
  buf_.reserve(kBufferMaxSize);
  buf_.assign(held.begin(), held.end());
}

void MessageParser::publish(ParsedMessage message) {
  sender_.send(ParsedPair{device_id_, std::move(message)});
}

void MessageParser::append(std::span<const std::uint8_t> data) {
  // The one move of unconsumed bytes per chunk (or per slice of a long one).
  if (start_ != 0) {
    const std::size_t n = buffered();
    if (n) std::memmove(buf_.data(), buf_.data() + start_, n);
    buf_.resize(n);
    start_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  fed_ += data.size();
}

void MessageParser::after_bytes_fed(AfterBytes then) {
  if (buffered() == 0) {
    then(next_position());
  } else {
    byte_marks_.emplace_back(fed_, std::move(then));
  }
}

void MessageParser::end_byte_marks() { pass_byte_marks(fed_); }

void MessageParser::pass_byte_marks(std::uint64_t offset) {
  while (!byte_marks_.empty() && byte_marks_.front().first <= offset) {
    AfterBytes then = std::move(byte_marks_.front().second);
    byte_marks_.pop_front();
    then(next_position());
  }
}

void MessageParser::receive_data(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    RDZ_ERROR(kTarget, "Data should not be empty");
    return;
  }
  // The frame at the front still lacks bytes after this chunk: nothing to look at.
  if (expected_ != 0 && buffered() + data.size() < expected_) {
    append(data);
    return;
  }
  // Bytes left from earlier chunks that are not a frame of known length make
  // way for a chunk that would overflow, but for a frame start among them; a
  // frame of known length (at most 65549 bytes) always fits, so the chunk is
  // fed in slices that fit the room left, as is a chunk above the limit.
  const std::size_t held = buffered();
  if (held != 0 && expected_ == 0 && data.size() > kBufferMaxSize - held) {
    RDZ_ERROR(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
              kBufferMaxSize, held, data.size());
    keep_frame_start();
  }
  while (!data.empty()) {
    // After a pass the buffer holds a frame shorter than the limit or less
    // than one frame's worth of other bytes, so there is always room.
    const std::size_t room = kBufferMaxSize - buffered();
    if (room == 0) {  // never expected; guards the loop's progress
      RDZ_ERROR(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                kBufferMaxSize, buffered(), data.size());
      clear();
      continue;
    }
    const auto slice = data.first(std::min(room, data.size()));
    append(slice);
    data = data.subspan(slice.size());
    while (pass()) {
    }
  }
  if (!byte_marks_.empty()) pass_byte_marks(held_from());
}

std::optional<std::size_t> MessageParser::find_prefix(std::span<const std::uint8_t> b) const {
  const auto& prefix = settings_->header_prefix;
  const std::size_t l = prefix.size();
  if (b.size() < l || l == 0) return std::nullopt;
  const std::uint8_t first = prefix[0];
  const std::uint8_t* base = b.data();
  const std::size_t last = b.size() - l;  // last start position
  std::size_t i = 0;
  while (i <= last) {
    const void* hit = std::memchr(base + i, first, last - i + 1);
    if (hit == nullptr) return std::nullopt;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (std::memcmp(base + i + 1, prefix.data() + 1, l - 1) == 0) return i;
    ++i;
  }
  return std::nullopt;
}

void MessageParser::keep_prefix_start() {
  const auto b = view();
  const auto& prefix = settings_->header_prefix;
  std::size_t keep = std::min(b.size(), prefix.empty() ? 0 : prefix.size() - 1);
  for (; keep > 0; --keep)
    if (std::memcmp(b.data() + b.size() - keep, prefix.data(), keep) == 0) break;
  drop(b.size() - keep);
  expected_ = 0;
  if (keep == 0) clear();
}

void MessageParser::keep_frame_start() {
  const auto b = view();
  const auto& prefix = settings_->header_prefix;
  const std::size_t l = prefix.size();
  const std::size_t h = settings_->header_length;
  // The last whole prefix with less than a header after it: a header the
  // rest of the stream completes.
  if (l != 0 && b.size() >= l) {
    const std::size_t lowest = b.size() - l >= h ? b.size() - l - h + 1 : 0;
    for (std::size_t i = b.size() - l + 1; i-- > lowest;) {
      if (std::memcmp(b.data() + i, prefix.data(), l) == 0) {
        drop(i);
        expected_ = 0;
        return;
      }
    }
  }
  keep_prefix_start();
}

bool MessageParser::pass() {
  const FrameSettings& s = *settings_;
  const std::size_t h = s.header_length;
  auto b = view();
  if (b.size() <= h) {
    RDZ_TRACE(kTarget, "Buffer length: {}", b.size());
    return false;
  }
  if (expected_ == 0) {
    const auto at = find_prefix(b);
    if (!at) {
      RDZ_WARN(kTarget, "Proto header is mismatch, drop the message, buffer: {}", hex2_list(b));
      RDZ_WARN(kTarget, "header_prefix: {}", decimal_byte_list(s.header_prefix));
      keep_prefix_start();
      return false;
    }
    if (*at > 0) {
      RDZ_WARN(kTarget, "Found header at index: {}, unexpected_data: {}", *at,
               decimal_byte_list(b.first(*at)));
      drop(*at);
      b = view();
      // A header cut by the end of the chunk: wait for the rest of it.
      if (b.size() < h) return false;
    }
    const auto e = expected_frame_length(s, b);
    if (!e) return false;  // a version-0 header without its length bytes yet
    expected_ = *e;
  }
  if (expected_ > b.size()) {
    RDZ_TRACE(kTarget, "Expected length: {}, buffer length: {}", expected_, b.size());
    return false;
  }
  const auto frame = b.first(expected_);
  if (!frame_crc_ok(s, frame)) {
    const std::size_t e = frame.size();
    if (s.header_version == 0) {
      const std::uint32_t got = std::uint32_t{frame[e - 4]} << 24 | std::uint32_t{frame[e - 3]} << 16 |
                                std::uint32_t{frame[e - 2]} << 8 | frame[e - 1];
      RDZ_ERROR(kTarget, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}", got,
                base::stm32_crc32(frame.first(e - 4)));
    } else {
      const unsigned got = frame[e - 2] | frame[e - 1] << 8;
      RDZ_ERROR(kTarget, "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}",
                got, base::crc16_modbus(frame.first(e - 2)), e, hex2_list(frame));
    }
    RDZ_ERROR(kTarget, "CRC verification failed");
    return resync();
  }
  RDZ_TRACE(kTarget, "CRC verification passed, buffer: {}", hex2_list(frame));
  // Marks before this frame's first byte go ahead of its message.
  if (!byte_marks_.empty()) pass_byte_marks(held_from());
  if (!on_frame(frame)) return resync();
  drop(expected_);
  expected_ = 0;
  b = view();
  if (b.size() >= s.header_prefix.size() && find_prefix(b)) {
    RDZ_TRACE(kTarget, "parsing next message");
    return true;
  }
  return false;
}

bool MessageParser::decode_and_publish(std::span<const std::uint8_t> frame) {
  const FrameSettings& s = *settings_;
  const auto payload = frame_payload(s, frame);
  std::variant<const FamilyVariant*, ParserError> choice = ParserError::unknown_proto_type(s.type);
  if (s.header_version == 0) {
    if (s.type == MsgType::Orvex) {
      const std::uint8_t src = frame[5], dst = frame[4];
      RDZ_TRACE(kTarget, "Source module: {}, Destination module: {}, payload: {}, payload_len={}", src, dst,
                decimal_byte_list(payload), payload.size());
      choice = select_envelope(s.type, src, dst);
    }
  } else if (s.header_version == 2) {
    const std::uint8_t src = frame[s.header_length - 3], dst = frame[s.header_length - 2];
    RDZ_TRACE(kTarget, "Source module: {}, Destination module: {}, payload: {}", src, dst,
              decimal_byte_list(payload));
    if (s.type == MsgType::Wendle)
      RDZ_TRACE(kWendleTarget, "parse_message: {}, {}, {}", src, dst, decimal_byte_list(payload));
    choice = select_envelope(s.type, src, dst);
  } else if (s.header_version != 1) {
    choice = ParserError::unsupported_header_version(s.type, s.header_version);
  }

  std::optional<ParserError> error;
  if (auto* refused = std::get_if<ParserError>(&choice)) {
    error = std::move(*refused);
  } else {
    auto decoded = decode_family_message(*std::get<const FamilyVariant*>(choice), payload);
    if (decoded.error) {
      error = ParserError::decoding(std::move(*decoded.error));
    } else {
      ParsedMessage message(std::move(*decoded.message));
      // Hand messages must have a JSON form unless the caller said otherwise;
      // the cap's and the kit's are published either way (dropping valid data
      // over a display form loses it).
      const bool must_convert = json_required_ && message.family() == Family::Orvex;
      if (must_convert || debug_enabled()) {
        auto json = message.to_json();
        if (json.error && must_convert) {
          error = ParserError::json_failure(std::move(*json.error));
        } else if (!json.error) {
          RDZ_DEBUG(kTarget, "Decoded message: {}", json.json);
        }
      }
      if (!error) {
        publish(std::move(message));
        return true;
      }
    }
  }
  RDZ_ERROR(kTarget, "Failed to parse message, error: {}", error->text());
  return false;
}

bool MessageParser::resync() {
  const std::size_t l = settings_->header_prefix.size();
  drop(std::min(l, buffered()));
  expected_ = 0;
  const auto b = view();
  const auto at = b.size() < l ? std::nullopt : find_prefix(b);
  if (!at) {
    keep_prefix_start();
    return false;
  }
  drop(*at);
  RDZ_TRACE(kTarget, "parsing next message");
  return true;
}

}  // namespace rdz::proto
