/*
 * Decodes protobuf wire bytes into any generated message through reflection, using its own reader.
 * decode_message clears the target and runs merge_until, which reads each key and hands it to
 * merge_field. Unknown tags are skipped. Known fields go through merge_known, either into
 * read_scalar (packed runs included) or recursively into nested messages. Every error throws a
 * private Failure. While it unwinds, each merge_field adds a (message, field or oneof) pair to the
 * error's stack, then decode_message clears the message and returns the error. A budget starting
 * at kRecursionLimit bounds the nesting of messages and groups.
 */
#include <fmt/format.h>
#include <cstring>
#include <google/protobuf/descriptor.h>

#include "proto/prototypes.hpp"
#include "proto/utf8.hpp"
#include "proto/wire.hpp"

namespace rdz::proto {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

enum WireType : int { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// The table is indexed by wire type. read_key rejects 6 and 7, and expected types come from
// element_wire_type, so the index stays within 0..5.
const char* wire_type_name(int wt) {
  static const char* const names[] = {"Varint", "SixtyFourBit", "LengthDelimited",
                                      "StartGroup", "EndGroup", "ThirtyTwoBit"};
  return names[wt];
}

struct Failure {
  DecodeError error;
};

// Errors start with an empty stack, which merge_field fills as the exception passes outward.
[[noreturn]] void fail(std::string description) { throw Failure{DecodeError{std::move(description), {}}}; }

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// Reads little-endian base-128 groups, e.g. 0x96 0x01 gives 0x16 | 1<<7 = 150. The tenth byte may
// only be 0 or 1, because 63 bits are already used. A run that ends early or has no final byte
// within ten bytes fails.
std::uint64_t read_varint(Reader& r) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.p == r.end) fail("invalid varint");
    const std::uint8_t b = *r.p++;
    if (i == 9 && b > 1) fail("invalid varint");
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return value;
  }
  fail("invalid varint");
}

std::pair<std::uint32_t, int> read_key(Reader& r) {
  const std::uint64_t key = read_varint(r);
  // The key must fit in 32 bits. Its low three bits are the wire type and the rest is the tag, so
  // key 0x1A is tag 3 with wire type 2.
  if (key > 0xFFFFFFFFull) fail(fmt::format("invalid key value: {}", key));
  const int wt = static_cast<int>(key & 7);
  if (wt > 5) fail(fmt::format("invalid wire type value: {}", wt));
  const auto tag = static_cast<std::uint32_t>(key) >> 3;
  if (tag < 1) fail("invalid tag value: 0");
  return {tag, wt};
}

void check_wire_type(int expected, int actual) {
  if (expected != actual)
    fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
}

// Skips an unknown field according to its wire type. A group is walked key by key until an end
// group with the same tag, and each nested group costs one unit of budget. A stray end group
// fails. Fixed and delimited lengths are checked against the bytes left before the reader moves.
void skip_field(int wt, std::uint32_t tag, Reader& r, int budget) {
  if (budget == 0) fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (wt) {
    case kVarint: read_varint(r); break;
    case kFixed32: len = 4; break;
    case kFixed64: len = 8; break;
    case kLengthDelimited: len = read_varint(r); break;
    case kStartGroup:
      for (;;) {
        const auto [inner_tag, inner_wt] = read_key(r);
        if (inner_wt == kEndGroup) {
          if (inner_tag != tag) fail("unexpected end group tag");
          break;
        }
        skip_field(inner_wt, inner_tag, r, budget - 1);
      }
      break;
    case kEndGroup: fail("unexpected end group tag");
  }
  if (len > r.remaining()) fail("buffer underflow");
  r.p += len;
}

std::uint32_t read_fixed32(Reader& r) {
  if (r.remaining() < 4) fail("buffer underflow");
  // Assembled low byte first, so bytes 01 00 00 00 read as 1.
  std::uint32_t v = std::uint32_t{r.p[0]} | std::uint32_t{r.p[1]} << 8 | std::uint32_t{r.p[2]} << 16 |
                    std::uint32_t{r.p[3]} << 24;
  r.p += 4;
  return v;
}

std::uint64_t read_fixed64(Reader& r) {
  if (r.remaining() < 8) fail("buffer underflow");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{r.p[i]} << (8 * i);
  r.p += 8;
  return v;
}

std::string_view read_delimited(Reader& r) {
  const std::uint64_t len = read_varint(r);
  if (len > r.remaining()) fail("buffer underflow");
  std::string_view s(reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(len));
  r.p += len;
  return s;
}

// The wire type of a single element. Varint covers the int, sint and uint types as well as bool
// and enum.
int element_wire_type(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_FLOAT:
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32: return kFixed32;
    case FD::TYPE_DOUBLE:
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64: return kFixed64;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE: return kLengthDelimited;
    case FD::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

// Copies the raw fixed-width bits into a float or double with memcpy, so the exact bit pattern is
// kept.
template <class T>
T bits_as(std::uint64_t bits) {
  T v;
  if constexpr (sizeof(T) == 4) {
    auto b = static_cast<std::uint32_t>(bits);
    std::memcpy(&v, &b, 4);
  } else {
    std::memcpy(&v, &bits, 8);
  }
  return v;
}

// Reads one scalar element (wire type already checked) into a singular or
// repeated field.
void read_scalar(const FD* f, Reader& r, pb::Message& msg, const pb::Reflection* refl) {
  const bool rep = f->is_repeated();
  switch (f->type()) {
    case FD::TYPE_INT32:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_SINT32:
    case FD::TYPE_ENUM: {
      std::uint32_t raw;
      if (f->type() == FD::TYPE_SFIXED32) raw = read_fixed32(r);
      else raw = static_cast<std::uint32_t>(read_varint(r));
      auto v = static_cast<std::int32_t>(raw);
      // Zigzag decoding: raw 3 gives (3>>1) ^ 0xFFFFFFFF = -2, and raw 4 gives 2 ^ 0 = 2.
      if (f->type() == FD::TYPE_SINT32) v = static_cast<std::int32_t>((raw >> 1) ^ (~(raw & 1) + 1));
      if (f->type() == FD::TYPE_ENUM) {
        // Enums are stored by number, with no name lookup here.
        rep ? refl->AddEnumValue(&msg, f, v) : refl->SetEnumValue(&msg, f, v);
      } else {
        rep ? refl->AddInt32(&msg, f, v) : refl->SetInt32(&msg, f, v);
      }
      return;
    }
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32: {
      const std::uint32_t v = f->type() == FD::TYPE_FIXED32 ? read_fixed32(r) : static_cast<std::uint32_t>(read_varint(r));
      rep ? refl->AddUInt32(&msg, f, v) : refl->SetUInt32(&msg, f, v);
      return;
    }
    case FD::TYPE_INT64:
    case FD::TYPE_SFIXED64:
    case FD::TYPE_SINT64: {
      std::uint64_t raw = f->type() == FD::TYPE_SFIXED64 ? read_fixed64(r) : read_varint(r);
      auto v = static_cast<std::int64_t>(raw);
      if (f->type() == FD::TYPE_SINT64) v = static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
      rep ? refl->AddInt64(&msg, f, v) : refl->SetInt64(&msg, f, v);
      return;
    }
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64: {
      const std::uint64_t v = f->type() == FD::TYPE_FIXED64 ? read_fixed64(r) : read_varint(r);
      rep ? refl->AddUInt64(&msg, f, v) : refl->SetUInt64(&msg, f, v);
      return;
    }
    case FD::TYPE_BOOL: {
      const bool v = read_varint(r) != 0;
      rep ? refl->AddBool(&msg, f, v) : refl->SetBool(&msg, f, v);
      return;
    }
    case FD::TYPE_FLOAT: {
      const float v = bits_as<float>(read_fixed32(r));
      rep ? refl->AddFloat(&msg, f, v) : refl->SetFloat(&msg, f, v);
      return;
    }
    case FD::TYPE_DOUBLE: {
      const double v = bits_as<double>(read_fixed64(r));
      rep ? refl->AddDouble(&msg, f, v) : refl->SetDouble(&msg, f, v);
      return;
    }
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: {
      const std::string_view s = read_delimited(r);
      // Only string fields must be UTF-8; bytes fields accept any data.
      if (f->type() == FD::TYPE_STRING && !is_valid_utf8(s))
        fail("invalid string value: data is not UTF-8 encoded");
      rep ? refl->AddString(&msg, f, std::string(s)) : refl->SetString(&msg, f, std::string(s));
      return;
    }
    // Known group fields end up here and fail, as does any type not listed above.
    default: fail("unsupported field type");
  }
}

// Declared ahead because merge_until, merge_nested, merge_known and merge_field call each other
// recursively.
void merge_field(std::uint32_t tag, int wt, Reader& r, pb::Message& msg, int budget);

// Fields of a message up to `limit`; the fields themselves may read past it
// (the end check catches that), as the device's decoder does.
void merge_until(Reader& r, const std::uint8_t* limit, pb::Message& msg, int budget) {
  // Keys are read while the cursor is before the limit. A field that runs past the limit is caught
  // by the caller's end check, or by the buffer checks at the top level.
  while (r.p < limit) {
    const auto [tag, wt] = read_key(r);
    merge_field(tag, wt, r, msg, budget);
  }
}

void merge_nested(Reader& r, pb::Message& msg, int budget) {
  // Each nested message costs one unit of budget, and the decode fails once the budget reaches
  // zero.
  if (budget == 0) fail("recursion limit reached");
  const std::uint64_t len = read_varint(r);
  if (len > r.remaining()) fail("buffer underflow");
  const std::uint8_t* limit = r.p + len;
  merge_until(r, limit, msg, budget - 1);
  // The nested fields must end exactly at the declared length; a field that reads past it fails
  // here.
  if (r.p != limit) fail("delimited length exceeded");
}

void merge_known(const FD* f, int wt, Reader& r, pb::Message& msg, int budget) {
  const pb::Reflection* refl = msg.GetReflection();
  const int expected = element_wire_type(f);
  if (f->type() == FD::TYPE_MESSAGE) {
    check_wire_type(kLengthDelimited, wt);
    // A repeated message gets a new element from AddMessage, with the schema prototypes as
    // factory. A singular message merges into the existing submessage, so a second occurrence adds
    // to it instead of replacing it.
    pb::Message* target = f->is_repeated() ? refl->AddMessage(&msg, f, &schema_prototypes())
                                         : refl->MutableMessage(&msg, f);
    merge_nested(r, *target, budget);
    return;
  }
  // The packed form holds back-to-back elements inside one length-delimited run. The unpacked
  // form, using the element wire type, is also accepted below.
  if (f->is_repeated() && f->is_packable() && wt == kLengthDelimited) {
    const std::uint64_t len = read_varint(r);
    if (len > r.remaining()) fail("buffer underflow");
    const std::uint8_t* limit = r.p + len;
    while (r.p < limit) read_scalar(f, r, msg, refl);
    if (r.p != limit) fail("delimited length exceeded");
    return;
  }
  check_wire_type(expected, wt);
  read_scalar(f, r, msg, refl);
}

void merge_field(std::uint32_t tag, int wt, Reader& r, pb::Message& msg, int budget) {
  const pb::Descriptor* desc = msg.GetDescriptor();
  const FD* f = desc->FindFieldByNumber(static_cast<int>(tag));
  if (f == nullptr) {
    // Unknown fields are consumed only and are not kept in the message.
    skip_field(wt, tag, r, budget);
    return;
  }
  try {
    merge_known(f, wt, r, msg, budget);
  } catch (Failure& failure) {
    // The entry names the oneof if the field belongs to a real oneof, otherwise the field itself.
    // Entries run innermost first, because each level appends while the exception unwinds.
    const pb::OneofDescriptor* oneof = f->real_containing_oneof();
    failure.error.stack.emplace_back(desc->name(), oneof ? oneof->name() : f->name());
    throw;
  }
}

}  // namespace

std::string DecodeError::text() const {
  // For example, an error "buffer underflow" with a stack holding Inner/x and Outer/inner prints
  // DecodeError { description: "buffer underflow", stack: [("Inner", "x"), ("Outer", "inner")] }.
  std::string out = fmt::format("DecodeError {{ description: \"{}\", stack: [", description);
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "(\"{}\", \"{}\")", stack[i].first, stack[i].second);
  }
  out += "] }";
  return out;
}

std::optional<DecodeError> decode_message(std::span<const std::uint8_t> data, pb::Message& out) {
  // Cleared first, so the data replaces earlier content instead of merging into it.
  out.Clear();
  Reader r{data.data(), data.data() + data.size()};
  try {
    merge_until(r, r.end, out, kRecursionLimit);
  } catch (Failure& failure) {
    // The partial result is discarded, so out is always empty when an error is returned.
    out.Clear();
    return std::move(failure.error);
  }
  return std::nullopt;
}

// Turns a protobuf full name into a C++-style path under ra_duvuvi_zaz::generated, e.g.
// pkg.Msg.Inner becomes ra_duvuvi_zaz::generated::pkg::Msg::Inner.
std::string type_path(const pb::Descriptor& descriptor) {
  std::string path = "ra_duvuvi_zaz::generated::";
  for (char c : descriptor.full_name()) {
    if (c == '.') path += "::";
    else path += c;
  }
  return path;
}

}  // namespace rdz::proto
