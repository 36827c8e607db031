/*
 * Builds Modbus RTU request frames and frames and checks the replies to them. A request is the
 * slave byte, the function code and big-endian 16-bit fields, sealed with a CRC. As bytes come in,
 * check_reply frames the reply to a known request and rejects a wrong slave, function or byte
 * count as soon as those bytes are in. check_any_reply frames a reply of unknown origin by its own
 * header and CRC. decode_reply then checks the CRC and yields the registers, the exception code or
 * the checked write echo, and the timing helpers turn frame lengths into time bounds.
 */
#include "modbus/rtu_frame.hpp"

#include <fmt/format.h>

#include "base/crc.hpp"

namespace rdz::modbus {

namespace {

// Big-endian, high byte first: 0x1234 goes out as 0x12, 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The CRC goes low byte first, unlike the data fields, and frame_crc reads it back in that same
// order.
void seal(std::vector<std::uint8_t>& frame) {
  std::uint16_t crc = base::crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool is_read(std::uint8_t function) { return function == kReadHolding || function == kReadInput; }

// The length a reply's header gives (function code, then a read's byte count);
// 0 while that header is not all in.
std::size_t length_by_header(std::span<const std::uint8_t> bytes) {
  // The slave byte and the function byte must both be in before any length is known.
  if (bytes.size() < 2) return 0;
  // An exception reply is slave, function|0x80, code and two CRC bytes: 5 in all.
  if (bytes[1] & 0x80) return 5;
  // A write reply echoes the address and a second word: 2 + 4 + 2 CRC = 8 bytes.
  if (!is_read(bytes[1])) return 8;
  // A read reply is slave, function, byte count, data and CRC, so a byte count of 4 gives 9.
  return bytes.size() < 3 ? 0 : 5 + static_cast<std::size_t>(bytes[2]);
}

// The CRC a whole frame carries in its last two bytes, and the one its body gives.
struct FrameCrc {
  std::uint16_t computed;
  std::uint16_t received;
  bool holds() const { return computed == received; }
};
FrameCrc frame_crc(std::span<const std::uint8_t> frame) {
  // Callers pass only frames whose length came from length_by_header, which is at least 5.
  const std::size_t body = frame.size() - 2;
  return {base::crc16_modbus(frame.first(body)),
          static_cast<std::uint16_t>(frame[body] | (frame[body + 1] << 8))};
}

}  // namespace

// Code 0x07 has no case here and comes out as Custom(7).
std::string exception_name(std::uint8_t code) {
  switch (code) {
    case 0x01: return "IllegalFunction";
    case 0x02: return "IllegalDataAddress";
    case 0x03: return "IllegalDataValue";
    case 0x04: return "ServerDeviceFailure";
    case 0x05: return "Acknowledge";
    case 0x06: return "ServerDeviceBusy";
    case 0x08: return "MemoryParityError";
    case 0x0A: return "GatewayPathUnavailable";
    case 0x0B: return "GatewayTargetDevice";
    default: return fmt::format("Custom({})", code);
  }
}

std::size_t Request::reply_length() const {
  // A read of 2 registers expects 5 + 4 = 9 bytes; both writes expect 8.
  return is_read(function) ? 5 + 2 * static_cast<std::size_t>(count) : 8;
}

Request read_request(std::uint8_t slave, std::uint8_t function, std::uint16_t address,
                     std::uint16_t count) {
  // The frame starts with slave and function; address and count follow, then the CRC, which makes
  // 8 bytes.
  Request r{{slave, function}, slave, function, address, count, 0};
  put16(r.frame, address);
  put16(r.frame, count);
  seal(r.frame);
  return r;
}

Request write_single_request(std::uint8_t slave, std::uint16_t address, std::uint16_t value) {
  // count is 1 and the value sits in `value`, which decode_reply compares against the echo's
  // second word.
  Request r{{slave, kWriteSingle}, slave, kWriteSingle, address, 1, value};
  put16(r.frame, address);
  put16(r.frame, value);
  seal(r.frame);
  return r;
}

Request write_multiple_request(std::uint8_t slave, std::uint16_t address,
                               std::span<const std::uint16_t> values) {
  // Both counts are narrowed: 123 values (kMaxWriteCount) put 246 in the one-byte byte-count
  // field, which fits.
  auto count = static_cast<std::uint16_t>(values.size());
  Request r{{slave, kWriteMultiple}, slave, kWriteMultiple, address, count, 0};
  put16(r.frame, address);
  put16(r.frame, count);
  r.frame.push_back(static_cast<std::uint8_t>(2 * values.size()));
  for (std::uint16_t v : values) put16(r.frame, v);
  seal(r.frame);
  return r;
}

FrameCheck check_reply(const Request& request, std::span<const std::uint8_t> bytes) {
  FrameCheck c;
  // No bytes yet leaves NeedMore with length 0.
  if (bytes.empty()) return c;
  // The slave is checked on the first byte, so a reply from another slave fails before more bytes
  // are waited for.
  if (bytes[0] != request.slave) {
    c.status = FrameStatus::Invalid;
    c.problem = fmt::format("reply from slave {} to a request for slave {}", bytes[0], request.slave);
    return c;
  }
  if (bytes.size() < 2) return c;
  // Either the normal function code or its exception form (high bit set) is accepted.
  if (bytes[1] != (request.function | 0x80) && bytes[1] != request.function) {
    c.status = FrameStatus::Invalid;
    c.problem = fmt::format("reply with function code 0x{:02X} to a request with 0x{:02X}", bytes[1],
                            request.function);
    return c;
  }
  // The byte count is checked only on a normal read reply once its third byte is in: a count of 3
  // expects 6.
  if (bytes[1] == request.function && is_read(request.function) && bytes.size() >= 3 &&
      bytes[2] != 2 * request.count) {
    c.status = FrameStatus::Invalid;
    c.problem = fmt::format("reply holds {} bytes, {} expected", bytes[2], 2 * request.count);
    return c;
  }
  c.length = length_by_header(bytes);
  if (c.length == 0) return c;
  // Bytes past the known length still give Complete; the caller takes the first `length` of them.
  c.status = bytes.size() >= c.length ? FrameStatus::Complete : FrameStatus::NeedMore;
  return c;
}

// Any slave is accepted, so stray replies on the bus can be framed and skipped.
FrameCheck check_any_reply(std::span<const std::uint8_t> bytes) {
  FrameCheck c;
  if (bytes.size() < 2) return c;
  const std::uint8_t function = bytes[1];
  // Only exception codes (high bit set), the two reads and the two writes can start a reply here.
  if (!(function & 0x80) && !is_read(function) && function != kWriteSingle && function != kWriteMultiple) {
    c.status = FrameStatus::Invalid;
    c.problem = fmt::format("no reply has function code 0x{:02X}", function);
    return c;
  }
  c.length = length_by_header(bytes);
  // The CRC is tested only once the whole frame is in; until then the result stays NeedMore.
  if (c.length == 0 || bytes.size() < c.length) return c;
  if (!frame_crc(bytes.first(c.length)).holds()) {
    c.status = FrameStatus::Invalid;
    c.problem = "CRC mismatch";
    return c;
  }
  c.status = FrameStatus::Complete;
  return c;
}

bool decode_reply(const Request& request, std::span<const std::uint8_t> frame, Reply& reply,
                  std::string& problem) {
  // The CRC is checked before any field is read, so nothing of a corrupt frame reaches `reply`.
  if (const FrameCrc crc = frame_crc(frame); !crc.holds()) {
    problem = fmt::format("CRC mismatch: computed 0x{:04X}, received 0x{:04X}", crc.computed, crc.received);
    return false;
  }
  reply = Reply{};
  // An exception reply carries its code in the third byte.
  if (frame[1] & 0x80) {
    reply.is_exception = true;
    reply.exception_code = frame[2];
    return true;
  }
  if (is_read(request.function)) {
    reply.registers.reserve(request.count);
    // Registers start at offset 3, two bytes each; the count comes from the request, whose byte
    // count check_reply has already matched.
    for (std::size_t i = 0; i < request.count; ++i) reply.registers.push_back(get16(frame, 3 + 2 * i));
    return true;
  }
  // The echo holds the address at offset 2 and, at offset 4, the value (single write) or the count
  // (multiple write).
  std::uint16_t echo_address = get16(frame, 2);
  std::uint16_t echo_second = get16(frame, 4);
  std::uint16_t expected_second = request.function == kWriteSingle ? request.value : request.count;
  if (echo_address != request.address || echo_second != expected_second) {
    problem = fmt::format("write echo ({}, {}) differs from the request ({}, {})", echo_address,
                          echo_second, request.address, expected_second);
    return false;
  }
  return true;
}

namespace {
std::chrono::microseconds wire_time(std::uint32_t baud_rate, std::size_t request_length,
                                    std::size_t reply_length) {
  // A zero baud rate adds no wire time and spares the division.
  if (baud_rate == 0) return {};
  // 10 bits a character (start, 8 data, stop): an 8-byte request and a 9-byte reply at 9600 baud
  // give 170,000,000 / 9600, rounded up to 17709 µs.
  std::uint64_t bits = 10ull * (request_length + reply_length) * 1'000'000ull;
  return std::chrono::microseconds(static_cast<std::int64_t>((bits + baud_rate - 1) / baud_rate));
}
}  // namespace

std::chrono::microseconds attempt_limit(std::uint32_t baud_rate, std::size_t request_length,
                                        std::size_t reply_length) {
  // With the figures above: 50 ms + 17709 µs = 67709 µs.
  return std::chrono::milliseconds(50) + wire_time(baud_rate, request_length, reply_length);
}

std::chrono::microseconds late_reply_bound(std::uint32_t baud_rate, std::size_t request_length,
                                           std::size_t reply_length) {
  // The same wire time added to 500 ms: 517709 µs in the example above.
  return kLateReplyBound + wire_time(baud_rate, request_length, reply_length);
}

}  // namespace rdz::modbus
