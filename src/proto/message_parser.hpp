#pragma once
// MessageParser: byte chunks of any size in, decoded messages out.
//
// Contract
// - One parser serves one device id and one family. receive_data() buffers
//   what it cannot use yet (never more than 81920 bytes), finds frames by the
//   family's header prefix, checks their CRC, decodes them and publishes each
//   as a (device id, ParsedMessage) pair on a broadcast channel of 16384
//   slots. Every problem is logged (target "ra_duvuvi_zaz::proto::msg_parser")
//   and skipped; nothing is thrown for the content of a chunk.
// - Threads: a parser object is not locked. One thread at a time may call
//   receive_data() on it; give each feeding task its own copy (clone()).
//   subscribe() and the receivers it returns may be used from any thread; a
//   receiver serves one reader at a time.
// - Ordering: pairs reach every receiver in the order they were published;
//   a receiver sees only pairs published after it was made. One that falls
//   more than 16384 pairs behind gets a lag report with the number it missed.
// - Lifetime: every copy shares the one channel and the one receiver the
//   parser keeps for its whole life, so published pairs stay in the ring
//   until overwritten. The channel closes once the parser and every copy are
//   gone; receivers then drain what is held and see `closed`.
// - Byte marks: after_bytes_fed() tells where, in the channel, the bytes
//   fed so far end: behind every message whose first byte is among them,
//   including one still being received (a message is counted by where it
//   begins), and before any other. Copies do not share them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/frame.hpp"
#include "proto/module_id.hpp"
#include "proto/parsed_message.hpp"
#include "runtime/broadcast.hpp"

namespace rdz::proto {

// One published item: the parser's device id and one decoded frame.
struct ParsedPair {
  std::string device_id;
  ParsedMessage message;
};
using MessageReceiver = Receiver<ParsedPair>;
using MessageSender = Sender<ParsedPair>;

inline constexpr std::size_t kBufferMaxSize = 81920;
inline constexpr std::size_t kChannelCapacity = 16384;

class MessageParser {
 public:
  // Logs the family's settings text at debug level. Every family is accepted;
  // only Orvex, Wendle and Pasko parsers ever publish.
  MessageParser(std::string device_id, MsgType msg_type);

  // Same device id, settings, state and channel; its own copy of the buffer.
  MessageParser clone() const { return *this; }

  MessageParser(const MessageParser& other);
  MessageParser& operator=(const MessageParser&) = delete;
  MessageParser(MessageParser&&) noexcept = default;
  MessageParser& operator=(MessageParser&&) noexcept = default;
  virtual ~MessageParser() = default;

  void receive_data(std::span<const std::uint8_t> data);

  // A hand message without a JSON form (a number its enum does not name) is
  // refused with a JsonError line; a caller that reads the fields, not the
  // JSON, takes it as decoded instead. Copies keep the choice.
  void accept_without_json() { json_required_ = false; }

  // A receiver of the shared channel, from the pairs published after now.
  MessageReceiver subscribe() const { return kept_->subscribe(); }
  // The channel position the next pair published will take.
  std::uint64_t next_position() const { return sender_.next_position(); }

  // Calls `then` with the channel position behind every message that begins
  // among the bytes fed until now, once the parser holds none of them: at
  // once when it holds none, else from a later receive_data().
  using AfterBytes = std::function<void(std::uint64_t position)>;
  void after_bytes_fed(AfterBytes then);
  // No more bytes come: every `then` still waiting is called, behind what
  // was published.
  void end_byte_marks();

  // Sends (device id, message) on the channel; never fails, never logs.
  void publish(ParsedMessage message);

  const std::string& device_id() const { return device_id_; }
  MsgType msg_type() const { return settings_->type; }
  // Bytes held for the next chunk.
  std::size_t buffered() const { return buf_.size() - start_; }
  std::size_t expected_length() const { return expected_; }

 protected:
  // Handles one frame whose CRC passed: decodes and publishes it, or logs why
  // not and returns false (the parser then resynchronises). The benchmark
  // replaces it to time the framing alone.
  virtual bool on_frame(std::span<const std::uint8_t> frame) { return decode_and_publish(frame); }

 private:
  std::span<const std::uint8_t> view() const {
    return {buf_.data() + start_, buf_.size() - start_};
  }
  void drop(std::size_t n) { start_ += n; }
  void clear() {
    buf_.clear();
    start_ = 0;
    expected_ = 0;
  }
  void append(std::span<const std::uint8_t> data);
  std::optional<std::size_t> find_prefix(std::span<const std::uint8_t> b) const;
  // Empties the buffer but for its longest tail that could start a prefix.
  void keep_prefix_start();
  // Drops stale bytes but for a frame start: from the last whole prefix on
  // when less than a header follows it, else as keep_prefix_start().
  void keep_frame_start();
  // One parse pass; true when another should run.
  bool pass();
  bool resync();
  // Decodes a checked frame and publishes it, or logs why not.
  bool decode_and_publish(std::span<const std::uint8_t> frame);
  // Stream offset of the first byte held (every byte before it consumed).
  std::uint64_t held_from() const { return fed_ - buffered(); }
  // Calls the byte marks at or before `offset`.
  void pass_byte_marks(std::uint64_t offset);

  std::string device_id_;
  const FrameSettings* settings_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // consumed bytes at the front, moved out once per chunk
  std::size_t expected_ = 0;
  std::uint64_t fed_ = 0;  // bytes appended, ever
  std::deque<std::pair<std::uint64_t, AfterBytes>> byte_marks_;  // by offset
  MessageSender sender_;
  std::shared_ptr<const MessageReceiver> kept_;  // only subscribed from, never read: it keeps the ring
  bool json_required_ = true;
};

}  // namespace rdz::proto
