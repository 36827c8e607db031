/*
 * Serializes a protobuf message to wire-format bytes using reflection alone. A size pass
 * (body_size, field_size) and a write pass (write_body) walk the same fields in the same order
 * through for_each_written, so each length prefix matches the bytes that follow it. scalar_bits
 * first reduces a scalar value to raw bits, and wire_type then decides whether those bits go out
 * as a varint or as 4 or 8 little-endian bytes. Repeated scalars are always written packed, while
 * strings, bytes and sub-messages get a key and a length for each value.
 */
#include <google/protobuf/descriptor.h>

#include <cstring>

#include "proto/wire.hpp"

namespace rdz::proto {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Counts 7-bit groups: 300 needs two bytes (it becomes 2 after one shift), and any value below 128
// needs one.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the low seven bits first, with the top bit set on every byte but the last; the cast keeps
// only the low 8 bits, so 300 becomes 0xAC 0x02.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Little-endian, lowest byte first: 0x01020304 with 4 bytes gives 04 03 02 01.
void put_fixed(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Returns 5 for 32-bit fixed types, 1 for 64-bit fixed types, 2 for length-delimited types, and 0
// (varint) for the rest, including bool, enum and the sint kinds.
int wire_type(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_FLOAT:
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32: return 5;
    case FD::TYPE_DOUBLE:
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64: return 1;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE: return 2;
    default: return 0;
  }
}

// Field 1 with wire type 2 gives (1 << 3) | 2 = 0x0A.
std::uint64_t key_of(const FD* f, int wt) { return (static_cast<std::uint64_t>(f->number()) << 3) | static_cast<unsigned>(wt); }

// The varint or fixed bits of element `index` (-1: singular).
std::uint64_t scalar_bits(const pb::Message& m, const pb::Reflection* r, const FD* f, int index) {
  const bool rep = index >= 0;
  switch (f->type()) {
    case FD::TYPE_INT32:
    case FD::TYPE_SFIXED32: {
      const std::int32_t v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      // INT32 is sign-extended to 64 bits, so -1 becomes a ten-byte varint; SFIXED32 is
      // zero-extended because only its low 4 bytes are written.
      return f->type() == FD::TYPE_SFIXED32 ? static_cast<std::uint32_t>(v)
                                            : static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    case FD::TYPE_SINT32: {
      const std::int32_t v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      // Zigzag: v >> 31 is all ones for negative v, so -1 maps to 1, 1 to 2 and -2 to 3, which
      // keeps small magnitudes short.
      return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
    }
    case FD::TYPE_ENUM: {
      const int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // Enum numbers are sign-extended like INT32, so a negative value takes ten bytes.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FD::TYPE_INT64:
    case FD::TYPE_SFIXED64: return static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FD::TYPE_SINT64: {
      const std::int64_t v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    }
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FD::TYPE_BOOL: return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0;
    case FD::TYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      std::uint32_t b;
      // Copies the IEEE bit pattern, which put_scalar then writes as 4 little-endian bytes.
      std::memcpy(&b, &v, 4);
      return b;
    }
    case FD::TYPE_DOUBLE: {
      const double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      std::uint64_t b;
      std::memcpy(&b, &v, 8);
      return b;
    }
    default: return 0;
  }
}

// Fixed wire types have a set width whatever the value; only a varint's size depends on the bits.
std::size_t scalar_size(const FD* f, std::uint64_t bits) {
  switch (wire_type(f)) {
    case 5: return 4;
    case 1: return 8;
    default: return varint_size(bits);
  }
}

void put_scalar(std::vector<std::uint8_t>& out, const FD* f, std::uint64_t bits) {
  switch (wire_type(f)) {
    case 5: put_fixed(out, bits, 4); break;
    case 1: put_fixed(out, bits, 8); break;
    default: put_varint(out, bits);
  }
}

// Whether a singular field is written: defaults are left out, and a float or
// double equal to zero of either sign counts as default. Oneof members and
// sub-messages are written whenever present.
bool written(const pb::Message& m, const pb::Reflection* r, const FD* f) {
  // A repeated field is written when it has any element, whatever the element values are.
  if (f->is_repeated()) return r->FieldSize(m, f) > 0;
  if (f->type() == FD::TYPE_MESSAGE || f->real_containing_oneof() != nullptr) return r->HasField(m, f);
  switch (f->type()) {
    case FD::TYPE_FLOAT: return r->GetFloat(m, f) != 0.0f;
    case FD::TYPE_DOUBLE: return r->GetDouble(m, f) != 0.0;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: {
      // GetStringReference may fill scratch instead of returning the stored value, so scratch must
      // outlive the check.
      std::string scratch;
      return !r->GetStringReference(m, f, &scratch).empty();
    }
    // Any other scalar is default exactly when its bits are zero: false, enum 0, integer 0, and
    // the zigzag of 0 is also 0.
    default: return scalar_bits(m, r, f, -1) != 0;
  }
}

template <class Fn>
void for_each_written(const pb::Message& m, Fn&& fn) {
  // The size and write passes both use this walk; if they saw different fields or orders, a length
  // prefix would disagree with the bytes written after it.
  const pb::Reflection* r = m.GetReflection();
  std::vector<const FD*> fields;
  r->ListFields(m, &fields);  // sorted by number
  for (const FD* f : fields)
    if (written(m, r, f)) fn(r, f);
}

// Every value of a message field, or of a string or bytes field: the one
// value of a singular field, each element of a repeated one.
template <class Fn>
void each_message(const pb::Message& m, const pb::Reflection* r, const FD* f, Fn&& fn) {
  // A singular field gives one value; a repeated one gives FieldSize values.
  const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
  for (int i = 0; i < n; ++i) fn(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
}

template <class Fn>
void each_string(const pb::Message& m, const pb::Reflection* r, const FD* f, Fn&& fn) {
  // One scratch serves every element because fn uses each reference before the next call can
  // overwrite it.
  std::string scratch;
  const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
  for (int i = 0; i < n; ++i)
    fn(f->is_repeated() ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch));
}

// Body length of a packed repeated scalar field.
std::size_t packed_size(const pb::Message& m, const pb::Reflection* r, const FD* f) {
  std::size_t packed = 0;
  // Sums only the element sizes, and the caller adds the key and length: int32 elements [1, 300]
  // give 1 + 2 = 3.
  for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) packed += scalar_size(f, scalar_bits(m, r, f, i));
  return packed;
}

// Declared ahead because field_size and body_size call each other for nested messages.
std::size_t body_size(const pb::Message& m);

std::size_t field_size(const pb::Message& m, const pb::Reflection* r, const FD* f) {
  std::size_t total = 0;
  if (f->type() == FD::TYPE_MESSAGE) {
    // Each sub-message costs key, length varint and body: a 3-byte body in field 2 costs 1 + 1 + 3
    // = 5.
    each_message(m, r, f, [&](const pb::Message& sub) {
      const std::size_t s = body_size(sub);
      total += varint_size(key_of(f, 2)) + varint_size(s) + s;
    });
    return total;
  }
  if (f->type() == FD::TYPE_STRING || f->type() == FD::TYPE_BYTES) {
    each_string(m, r, f, [&](const std::string& s) {
      total += varint_size(key_of(f, 2)) + varint_size(s.size()) + s.size();
    });
    return total;
  }
  if (f->is_repeated()) {
    // One key and one length cover all elements: int32 [1, 300] in field 4 takes 1 + 1 + 3 = 5
    // bytes.
    const std::size_t packed = packed_size(m, r, f);
    return varint_size(key_of(f, 2)) + varint_size(packed) + packed;
  }
  return varint_size(key_of(f, wire_type(f))) + scalar_size(f, scalar_bits(m, r, f, -1));
}

std::size_t body_size(const pb::Message& m) {
  std::size_t total = 0;
  for_each_written(m, [&](const pb::Reflection* r, const FD* f) { total += field_size(m, r, f); });
  return total;
}

void write_body(const pb::Message& m, std::vector<std::uint8_t>& out) {
  for_each_written(m, [&](const pb::Reflection* r, const FD* f) {
    // Mirrors field_size branch for branch, so any change here needs the same change there.
    if (f->type() == FD::TYPE_MESSAGE) {
      each_message(m, r, f, [&](const pb::Message& sub) {
        put_varint(out, key_of(f, 2));
        // The length comes from a fresh size pass over sub, so nested messages are sized again at
        // each level of depth.
        put_varint(out, body_size(sub));
        write_body(sub, out);
      });
      return;
    }
    if (f->type() == FD::TYPE_STRING || f->type() == FD::TYPE_BYTES) {
      each_string(m, r, f, [&](const std::string& s) {
        put_varint(out, key_of(f, 2));
        put_varint(out, s.size());
        out.insert(out.end(), s.begin(), s.end());
      });
      return;
    }
    if (f->is_repeated()) {
      // In packed form the key always uses wire type 2, whatever the elements' own wire type.
      put_varint(out, key_of(f, 2));
      put_varint(out, packed_size(m, r, f));
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) put_scalar(out, f, scalar_bits(m, r, f, i));
      return;
    }
    put_varint(out, key_of(f, wire_type(f)));
    put_scalar(out, f, scalar_bits(m, r, f, -1));
  });
}

}  // namespace

std::size_t encoded_size(const pb::Message& message) { return body_size(message); }

void append_encoded(const pb::Message& message, std::vector<std::uint8_t>& out) {
  // Reserves the exact final size once, so the write pass appends without regrowing.
  out.reserve(out.size() + body_size(message));
  write_body(message, out);
}

std::vector<std::uint8_t> encode_message(const pb::Message& message) {
  std::vector<std::uint8_t> out;
  append_encoded(message, out);
  return out;
}

}  // namespace rdz::proto
