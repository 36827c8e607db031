#pragma once
// The one strict protobuf codec, driven by descriptors: every schema (hand,
// cap, kit) decodes and encodes through these two functions.
//
// Decoding follows proto3 with the device's error rules: a known field sent
// with the wrong wire type is an error (libprotobuf's parser would accept it),
// unknown fields are skipped, a message field seen twice is merged, and every
// failure carries a description plus a (message, field) stack, innermost first.
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rdz::proto {

struct DecodeError {
  std::string description;
  // (message name, field name), innermost first; names live in the descriptor pool.
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  // DecodeError { description: "buffer underflow", stack: [("A", "b")] }
  std::string text() const;
};

inline constexpr int kRecursionLimit = 100;

// Decodes `data` as a whole envelope into `out` (cleared first). On failure
// `out` is cleared again, so no partial envelope survives.
std::optional<DecodeError> decode_message(std::span<const std::uint8_t> data,
                                          google::protobuf::Message& out);

template <class M>
std::optional<DecodeError> decode_as(std::span<const std::uint8_t> data, M& out) {
  return decode_message(data, out);
}

// Canonical proto3 encoding: fields in number order, defaults left out (a float
// or double equal to zero, either sign, is never written; NaN is), repeated
// numbers packed, present sub-messages always written. Sizes the whole message
// first so the output grows once.
std::vector<std::uint8_t> encode_message(const google::protobuf::Message& message);
void append_encoded(const google::protobuf::Message& message, std::vector<std::uint8_t>& out);
std::size_t encoded_size(const google::protobuf::Message& message);

// Full C++-style path of a generated type: "ra_duvuvi_zaz::generated::orvex_proto::UMtrToApp".
std::string type_path(const google::protobuf::Descriptor& descriptor);

}  // namespace rdz::proto
