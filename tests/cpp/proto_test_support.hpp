#pragma once
// Test support for the protobuf codec: a little wire writer for hand-made
// payloads, and decode and JSON helpers that check the outcome they expect.
#include <gtest/gtest.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "proto/json.hpp"
#include "proto/wire.hpp"

namespace rdz::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes varint(std::uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
inline Bytes key(std::uint32_t field, int wt) {
  return varint((std::uint64_t{field} << 3) | static_cast<unsigned>(wt));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Length-delimited field.
inline Bytes ld(std::uint32_t field, const Bytes& body) { return cat({key(field, 2), varint(body.size()), body}); }
// Varint field.
inline Bytes vi(std::uint32_t field, std::uint64_t v) { return cat({key(field, 0), varint(v)}); }
// A float's four little-endian bytes.
inline Bytes le(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b >> 16),
          static_cast<std::uint8_t>(b >> 24)};
}
// Fixed32 float field.
inline Bytes f32(std::uint32_t field, float v) { return cat({key(field, 5), le(v)}); }

template <class M>
M decode_ok(const Bytes& b) {
  M m;
  auto err = proto::decode_message(b, m);
  EXPECT_FALSE(err.has_value()) << err->text();
  return m;
}

template <class M>
proto::DecodeError decode_err(const Bytes& b) {
  M m;
  auto err = proto::decode_message(b, m);
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(m.ByteSizeLong(), 0u) << "no partial envelope";
  return err.value_or(proto::DecodeError{});
}

inline std::string json_of(const google::protobuf::Message& m) {
  auto r = proto::to_json(m);
  EXPECT_FALSE(r.error.has_value()) << r.error->message;
  return r.json;
}

// The message of a failed conversion, which must leave the output as it was.
inline std::string failure_of(const google::protobuf::Message& m) {
  std::string out = "kept";
  auto err = proto::append_json(m, out);
  EXPECT_EQ(out, "kept") << "nothing of a failed conversion stays";
  return err ? err->message : "(no failure)";
}

}  // namespace rdz::testing
