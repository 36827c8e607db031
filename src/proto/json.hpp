#pragma once
// The JSON form of every protobuf message of every family, driven by the
// descriptors: compact, declaration order, lowerCamelCase keys, defaults left
// out, enum values by their JSON names (option rdz.json), bytes in Base64,
// 64-bit integers as strings, a non-empty secret field as "***" unless the
// program is the reader (Secrets::Shown). Output only.
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "proto/secret.hpp"

namespace rdz::proto {

// The writer's only failure: an enum value without a JSON name.
struct JsonError {
  std::string message;  // "Invalid variant 5"
  // Error("Invalid variant 5", line: 0, column: 0)
  std::string text() const;
};

// Appends the message's JSON object to `out`. On failure `out` is left as it was.
// Masked by default, so no log line can show a secret by leaving the mode out.
std::optional<JsonError> append_json(const google::protobuf::Message& message, std::string& out,
                                     Secrets secrets = Secrets::Masked);

// The JSON text, or the failure.
struct JsonResult {
  std::string json;
  std::optional<JsonError> error;
};
JsonResult to_json(const google::protobuf::Message& message, Secrets secrets = Secrets::Masked);

using base::append_json_string;
void append_base64(std::string& out, std::string_view bytes);

}  // namespace rdz::proto
