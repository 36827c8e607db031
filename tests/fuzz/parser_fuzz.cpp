// The frame parser's fuzz branch: streams of well-formed, corrupted and cut
// frames and garbage for one family, built from the input, fed in chunks of
// every size (from 1 byte to above the buffer limit). Nothing may crash and
// the buffer never holds more than 81920 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crc.hpp"
#include "proto/frame.hpp"
#include "proto/message_parser.hpp"

namespace {

// Reads the input front to back; zeros once it is used up.
struct Input {
  std::span<const std::uint8_t> d;
  std::size_t at = 0;
  bool done() const { return at >= d.size(); }
  std::uint8_t byte() { return done() ? 0 : d[at++]; }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, d.size() - std::min(at, d.size()));
    auto s = d.subspan(at, n);
    at += n;
    return s;
  }
};

// A frame of the family around `payload`, its CRC right unless `corrupt`.
void put_frame(std::vector<std::uint8_t>& out, const rdz::proto::FrameSettings& s, std::uint8_t src,
               std::uint8_t dst, std::span<const std::uint8_t> payload, bool corrupt) {
  const std::size_t start = out.size();
  const std::size_t n = payload.size();
  out.insert(out.end(), s.header_prefix.begin(), s.header_prefix.end());
  if (s.header_version == 0) {
    out.resize(start + 4);  // Talvenn's prefix carries its length field's place
    out.insert(out.end(), {dst, src, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), payload.begin(), payload.end());
    while ((out.size() - start) % 4) out.push_back(0);
    std::uint32_t crc = rdz::base::stm32_crc32(std::span(out).subspan(start));
    if (corrupt) crc ^= 1;
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<std::uint8_t>(crc >> sh));
    return;
  }
  out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
  if (s.header_version == 2) out.insert(out.end(), {src, dst, 0});
  out.insert(out.end(), payload.begin(), payload.end());
  std::uint16_t crc = rdz::base::crc16_modbus(std::span(out).subspan(start));
  if (corrupt) crc ^= 1;
  out.insert(out.end(), {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)});
}

}  // namespace

void fuzz_message_parser(std::span<const std::uint8_t> data) {
  using rdz::proto::MsgType;
  static const MsgType families[] = {MsgType::Orvex, MsgType::Wendle, MsgType::Pasko,
                                     MsgType::Quendar, MsgType::Talvenn, MsgType::Ombrel};
  Input in{data};
  const MsgType family = families[in.byte() % 6];
  const auto& s = rdz::proto::frame_settings(family);
  std::vector<std::uint8_t> stream;
  while (!in.done() && stream.size() < (1u << 20)) {
    const std::uint8_t op = in.byte();
    switch (op % 6) {
      case 0:  // garbage
      case 1: {
        auto g = in.take(op / 6 + 1);
        stream.insert(stream.end(), g.begin(), g.end());
        break;
      }
      case 2:  // a frame, maybe with a long payload of repeated input
      case 3: {
        const std::uint8_t src = in.byte(), dst = in.byte();
        auto p = in.take(in.byte());
        std::vector<std::uint8_t> payload(p.begin(), p.end());
        if (op & 0x80) payload.resize(std::size_t{in.byte()} << 8 | in.byte(), 0x5A);
        put_frame(stream, s, src, dst, payload, op % 6 == 3);
        break;
      }
      case 4:  // a prefix, or the start of one
        stream.insert(stream.end(), s.header_prefix.begin(),
                      s.header_prefix.begin() + 1 + (op / 6) % s.header_prefix.size());
        break;
      default:  // a run of filler that lets the buffer fill up
        stream.resize(stream.size() + (std::size_t{op} << 8), 0x00);
        break;
    }
  }
  rdz::proto::MessageParser parser("fuzz", family);
  auto rx = parser.subscribe();
  Input sizes{data};
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::uint8_t b = sizes.done() ? (sizes = Input{data}).byte() : sizes.byte();
    std::size_t n = b == 0xFF ? stream.size() - at : b == 0xFE ? 90000 : 1 + (std::size_t{b} * 97) % 4096;
    n = std::min(n, stream.size() - at);
    parser.receive_data(std::span(stream).subspan(at, n));
    at += n;
    if (parser.buffered() > rdz::proto::kBufferMaxSize) __builtin_trap();
    for (auto r = rx.try_recv(); !r.empty(); r = rx.try_recv())
      if (r.item) (void)r.item->message.to_json();
  }
}


