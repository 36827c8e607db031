/*
 * Renders a protobuf message as JSON through reflection, visiting fields in descriptor order and
 * skipping those that is_default finds unset or zero. 64-bit integers are quoted, enums appear by
 * name, bytes as base64 and floats through append_json_float, and string fields marked secret are
 * masked when asked. An enum number without a name throws Failed from deep in the recursion, and
 * append_json catches it, cuts the output back to where it started and returns the error.
 */
#include "proto/json.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "proto/float_text.hpp"
#include "proto/names.hpp"

namespace rdz::proto {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Thrown internally to abort the whole conversion; value holds the enum number that had no name.
struct Failed {
  int value;
};

bool is_default(const pb::Message& m, const pb::Reflection* r, const FD* f) {
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  // Message fields and oneof members are left out only when absent, so a oneof member set to zero
  // is still written.
  if (f->type() == FD::TYPE_MESSAGE || f->real_containing_oneof() != nullptr) return !r->HasField(m, f);
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case FD::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case FD::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case FD::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    // == 0.0f is also true for -0.0, so a negative zero is left out.
    case FD::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0.0f;
    case FD::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0.0;
    case FD::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case FD::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(m, f, &scratch).empty();
    }
    // Any other type counts as default and is never written.
    default: return true;
  }
}

void write_message(const pb::Message& m, Secrets secrets, std::string& out);

void write_enum(const pb::EnumDescriptor& e, int value, std::string& out) {
  const std::string* name = enum_json_name(e, value);
  // This throws after the field name has been appended, and append_json removes that partial text.
  if (name == nullptr) throw Failed{value};
  append_json_string(out, *name);
}

// One value of a field; index -1 for a singular field.
void write_value(const pb::Message& m, const pb::Reflection* r, const FD* f, int i, Secrets secrets,
                 std::string& out) {
  const bool rep = i >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: fmt::format_to(std::back_inserter(out), "{}", rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)); break;
    case FD::CPPTYPE_UINT32: fmt::format_to(std::back_inserter(out), "{}", rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)); break;
    // 64-bit numbers are written as quoted strings, 32-bit ones bare.
    case FD::CPPTYPE_INT64: fmt::format_to(std::back_inserter(out), "\"{}\"", rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)); break;
    case FD::CPPTYPE_UINT64: fmt::format_to(std::back_inserter(out), "\"{}\"", rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)); break;
    case FD::CPPTYPE_FLOAT: append_json_float(out, rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f)); break;
    case FD::CPPTYPE_DOUBLE: append_json_float(out, rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f)); break;
    case FD::CPPTYPE_BOOL: out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false"; break;
    case FD::CPPTYPE_ENUM: write_enum(*f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f), out); break;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch);
      // Only non-empty secrets are masked; an empty secret is written as "".
      if (secrets == Secrets::Masked && !s.empty() && is_secret(*f)) {
        append_json_string(out, kMaskedSecret);
      } else if (f->type() == FD::TYPE_BYTES) {
        out += '"';
        // Base64 output uses only letters, digits, '+', '/' and '=', so it needs no escaping
        // inside the quotes.
        append_base64(out, s);
        out += '"';
      } else {
        append_json_string(out, s);
      }
      break;
    }
    // Nested messages get the same masking choice.
    case FD::CPPTYPE_MESSAGE: write_message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), secrets, out); break;
  }
}

void write_message(const pb::Message& m, Secrets secrets, std::string& out) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  out += '{';
  bool first = true;
  // Uses declaration order from the descriptor, not the field-number order the wire encoder uses.
  for (int k = 0; k < d->field_count(); ++k) {
    const FD* f = d->field(k);
    if (is_default(m, r, f)) continue;
    // A comma goes before every written field but the first, so skipped fields leave no stray
    // commas.
    if (!first) out += ',';
    first = false;
    append_json_string(out, f->json_name());
    out += ':';
    if (!f->is_repeated()) {
      write_value(m, r, f, -1, secrets, out);
      continue;
    }
    const int n = r->FieldSize(m, f);
    if (f->cpp_type() == FD::CPPTYPE_ENUM) {
      // A list of enum values is checked whole before any of it is written.
      for (int i = 0; i < n; ++i) {
        const int v = r->GetRepeatedEnumValue(m, f, i);
        if (enum_json_name(*f->enum_type(), v) == nullptr) throw Failed{v};
      }
    }
    out += '[';
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      write_value(m, r, f, i, secrets, out);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

std::string JsonError::text() const {
  std::string out = "Error(";
  append_json_string(out, message);
  out += ", line: 0, column: 0)";
  return out;
}

std::optional<JsonError> append_json(const pb::Message& message, std::string& out, Secrets secrets) {
  // Earlier content of out is kept, and on failure only the text this call appended is removed.
  const std::size_t mark = out.size();
  try {
    write_message(message, secrets, out);
  } catch (const Failed& failed) {
    // Only Failed is caught; other exceptions pass through without this truncation.
    out.resize(mark);
    return JsonError{fmt::format("Invalid variant {}", failed.value)};
  }
  return std::nullopt;
}

JsonResult to_json(const pb::Message& message, Secrets secrets) {
  JsonResult result;
  // On failure json is left empty because the mark is 0.
  result.json.reserve(128);
  result.error = append_json(message, result.json, secrets);
  return result;
}

void append_base64(std::string& out, std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Goes through unsigned char so bytes above 0x7F are not sign-extended into the shifted word.
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==": "M" becomes "TQ==".
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
}

}  // namespace rdz::proto
