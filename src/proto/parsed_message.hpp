#pragma once
// Decoded frames: a family, the module-pair variant of that family's message
// enum, and one decoded envelope. Families differ only in their variant
// tables; decoding, JSON and text go through the shared descriptor-driven codec.
#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "proto/text.hpp"
#include "proto/wire.hpp"

namespace rdz::proto {

enum class Family : std::uint8_t { Pasko = 0, Wendle = 1, Orvex = 2 };
std::string_view family_name(Family family);

// One variant of a family message enum: tag, name ("Mtr2App") and envelope type.
struct FamilyVariant {
  Family family;
  std::uint8_t tag;
  std::string_view name;
  const google::protobuf::Descriptor* (*envelope)();
};

// A family message (OrvexMessage, WendleMessage, PaskoMessage): one variant
// owning its decoded envelope.
class FamilyMessage {
 public:
  FamilyMessage(const FamilyVariant& variant, std::unique_ptr<google::protobuf::Message> envelope);

  const FamilyVariant& variant() const { return *variant_; }
  std::uint8_t tag() const { return variant_->tag; }
  std::string_view variant_name() const { return variant_->name; }
  const google::protobuf::Message& envelope() const { return *envelope_; }
  // Typed access; nullptr when the envelope is of another type.
  template <class M>
  const M* as() const {
    return dynamic_cast<const M*>(envelope_.get());
  }

  // "Mtr2App(UMtrToApp { ... })"
  bool write_text(TextSink& sink, Layout layout = Layout::OneLine) const;
  std::string text(Layout layout = Layout::OneLine) const;
  // {"Mtr2App":{...}}; `out` unchanged on failure.
  std::optional<JsonError> append_json(std::string& out, Secrets secrets = Secrets::Masked) const;

 private:
  const FamilyVariant* variant_;
  std::unique_ptr<google::protobuf::Message> envelope_;
};

class ParsedMessage {
 public:
  explicit ParsedMessage(FamilyMessage message) : message_(std::move(message)) {}

  Family family() const { return message_.variant().family; }
  const FamilyMessage& message() const { return message_; }

  // "Orvex(Mtr2App(UMtrToApp { ... }))"
  bool write_text(TextSink& sink, Layout layout = Layout::OneLine) const;
  std::string text(Layout layout = Layout::OneLine) const;
  // {"Orvex":{"Mtr2App":{...}}}
  std::optional<JsonError> append_json(std::string& out, Secrets secrets = Secrets::Masked) const;
  JsonResult to_json(Secrets secrets = Secrets::Masked) const;

 private:
  FamilyMessage message_;
};

// Decodes `payload` as the variant's envelope. On failure logs, at error level
// with target "ra_duvuvi_zaz::proto::enums", "Decoding error for type <path>:
// [payload bytes in decimal]" and returns the error.
struct DecodedFamilyMessage {
  std::optional<FamilyMessage> message;
  std::optional<DecodeError> error;
};
DecodedFamilyMessage decode_family_message(const FamilyVariant& variant,
                                           std::span<const std::uint8_t> payload);

// "[8, 1, 16]"
std::string decimal_byte_list(std::span<const std::uint8_t> bytes);

}  // namespace rdz::proto
