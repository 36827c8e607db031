/*
 * Reads the custom schema options on enum values and fields, falls back to the descriptor's own
 * name when a text name is missing, and turns snake_case into UpperCamel.
 */
#include "proto/names.hpp"

#include <cctype>

#include "options.pb.h"

namespace rdz::proto {

const std::string* enum_json_name(const google::protobuf::EnumDescriptor& e, int value) {
  const auto* v = e.FindValueByNumber(value);
  if (v == nullptr || !v->options().HasExtension(rdz::json)) return nullptr;
  return &v->options().GetExtension(rdz::json);
}

const std::string* enum_text_name(const google::protobuf::EnumDescriptor& e, int value) {
  const auto* v = e.FindValueByNumber(value);
  if (v == nullptr) return nullptr;
  // Without a text option the value's schema name is used, so only an unknown number gives
  // nullptr.
  if (v->options().HasExtension(rdz::text)) return &v->options().GetExtension(rdz::text);
  return &v->name();
}

const std::string& field_text_name(const google::protobuf::FieldDescriptor& f) {
  if (f.options().HasExtension(rdz::text_field)) return f.options().GetExtension(rdz::text_field);
  return f.name();
}

std::string upper_camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    // Each underscore is dropped and makes the next character upper case, as does the start:
    // "next_offset" gives "NextOffset" and "a__b" gives "AB".
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

}  // namespace rdz::proto
