#pragma once
// Names carried in the schema options: the JSON and text names of enum values
// and the text names of fields.
#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

namespace rdz::proto {

// JSON name of the value, or nullptr when the value has none.
const std::string* enum_json_name(const google::protobuf::EnumDescriptor& e, int value);
// Text name of the value, or nullptr when it has none (printed as a number).
const std::string* enum_text_name(const google::protobuf::EnumDescriptor& e, int value);
// Field name in the text form.
const std::string& field_text_name(const google::protobuf::FieldDescriptor& f);
// "next_offset_expected" -> "NextOffsetExpected" (oneof member in the text form).
std::string upper_camel(std::string_view snake);

}  // namespace rdz::proto
