#pragma once
// Fields the schema marks secret (option rdz.secret: the Wi-Fi password) go to
// the device and to the program, never into a log record. This is the one rule
// the JSON and text writers and the request builders follow.
#include <google/protobuf/message.h>

#include <string_view>

namespace rdz::proto {

// What a written form shows of a non-empty secret field: "***" (for a log
// record) or the value (for the program: the message-response callback, a
// message stream).
enum class Secrets : bool { Masked, Shown };

inline constexpr std::string_view kMaskedSecret = "***";

bool is_secret(const google::protobuf::FieldDescriptor& field);

// True when the message, or a message nested in it, holds a non-empty secret
// field: its encoded form must not be logged either.
bool holds_secret(const google::protobuf::Message& message);

}  // namespace rdz::proto
