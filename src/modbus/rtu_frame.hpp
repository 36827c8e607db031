#pragma once
// Modbus RTU frames of the four function codes the link uses: request
// building, reply framing by length and reply checking.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rdz::modbus {

inline constexpr std::uint8_t kReadHolding = 0x03;
inline constexpr std::uint8_t kReadInput = 0x04;
inline constexpr std::uint8_t kWriteSingle = 0x06;
inline constexpr std::uint8_t kWriteMultiple = 0x10;

// Limits of one PDU: a reply holds at most 125 registers, a write at most 123.
inline constexpr std::size_t kMaxReadCount = 125;
inline constexpr std::size_t kMaxWriteCount = 123;

// Name of a Modbus exception code ("IllegalDataAddress", "Custom(9)").
std::string exception_name(std::uint8_t code);

// A request frame with its CRC, and what its normal reply looks like.
struct Request {
  std::vector<std::uint8_t> frame;
  std::uint8_t slave = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::uint16_t count = 0;  // registers read or written
  std::uint16_t value = 0;  // write single only
  // Length of the normal reply frame.
  std::size_t reply_length() const;
};

Request read_request(std::uint8_t slave, std::uint8_t function, std::uint16_t address,
                     std::uint16_t count);
Request write_single_request(std::uint8_t slave, std::uint16_t address, std::uint16_t value);
Request write_multiple_request(std::uint8_t slave, std::uint16_t address,
                               std::span<const std::uint16_t> values);

// Incremental framing of a reply by length.
enum class FrameStatus { NeedMore, Complete, Invalid };
struct FrameCheck {
  FrameStatus status = FrameStatus::NeedMore;
  std::size_t length = 0;  // whole frame length once known
  std::string problem;     // why the bytes cannot be this request's reply
};
// Looks at the bytes received so far (from the first byte of the reply).
FrameCheck check_reply(const Request& request, std::span<const std::uint8_t> bytes);

// Frames a reply of any slave by its own header (function code, byte count):
// Complete only when the whole frame is in and its CRC holds; Invalid for a
// function code the link never asks for, or a bad CRC.
FrameCheck check_any_reply(std::span<const std::uint8_t> bytes);

// A complete, checked reply: registers of a read, nothing of a write, or an
// exception code.
struct Reply {
  bool is_exception = false;
  std::uint8_t exception_code = 0;
  std::vector<std::uint16_t> registers;
};
// `frame` must be Complete per check_reply. Fails (problem set) on a bad CRC
// or on a write echo that differs from the request.
bool decode_reply(const Request& request, std::span<const std::uint8_t> frame, Reply& reply,
                  std::string& problem);

// Time allowed to one attempt: 50 ms plus the wire time of request and normal
// reply at 10 bits a character, rounded up to whole microseconds.
std::chrono::microseconds attempt_limit(std::uint32_t baud_rate, std::size_t request_length,
                                        std::size_t reply_length);

// How long after its request went out a reply may still come. A hand that is
// busy (writing its flash, starting its motors) answers within a few hundred
// milliseconds; a reply later than this is taken for lost.
inline constexpr std::chrono::milliseconds kLateReplyBound{500};

// kLateReplyBound plus the wire time of request and normal reply.
std::chrono::microseconds late_reply_bound(std::uint32_t baud_rate, std::size_t request_length,
                                           std::size_t reply_length);

}  // namespace rdz::modbus
