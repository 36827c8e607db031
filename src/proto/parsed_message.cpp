/*
 * Implements the family message wrappers. FamilyMessage pairs a variant entry with an envelope
 * whose type it checks on construction, and ParsedMessage puts the family name around it. Text and
 * JSON nest in the same way, each layer wrapping its own name around the inner one.
 * decode_family_message creates an empty envelope from the schema prototypes and fills it from the
 * payload.
 */
#include "proto/parsed_message.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "proto/prototypes.hpp"

namespace rdz::proto {

std::string_view family_name(Family family) {
  switch (family) {
    case Family::Pasko: return "Pasko";
    case Family::Wendle: return "Wendle";
    case Family::Orvex: return "Orvex";
  }
  return "?";
}

FamilyMessage::FamilyMessage(const FamilyVariant& variant,
                             std::unique_ptr<google::protobuf::Message> envelope)
    : variant_(&variant), envelope_(std::move(envelope)) {
  // Descriptor pointers are compared, so the envelope must be exactly the variant's type; a null
  // envelope is refused as well.
  if (!envelope_ || envelope_->GetDescriptor() != variant.envelope())
    throw Panic(fmt::format("Envelope of the wrong type for variant {}", variant.name));
}

bool FamilyMessage::write_text(TextSink& sink, Layout layout) const {
  return write_tuple_variant(variant_->name, sink, layout,
                             [&](TextSink& s) { return proto::write_text(*envelope_, s, layout); });
}

std::string FamilyMessage::text(Layout layout) const {
  std::string out;
  StringSink sink(out);
  // The bool result is dropped, and whatever the sink received is returned.
  write_text(sink, layout);
  return out;
}

std::optional<JsonError> FamilyMessage::append_json(std::string& out, Secrets secrets) const {
  const std::size_t mark = out.size();
  out += '{';
  append_json_string(out, variant_->name);
  out += ':';
  if (auto err = proto::append_json(*envelope_, out, secrets)) {
    // Rolling back to the mark also removes the opening brace and the name, which keeps out
    // unchanged on failure.
    out.resize(mark);
    return err;
  }
  out += '}';
  return std::nullopt;
}

bool ParsedMessage::write_text(TextSink& sink, Layout layout) const {
  return write_tuple_variant(family_name(family()), sink, layout,
                             [&](TextSink& s) { return message_.write_text(s, layout); });
}

std::string ParsedMessage::text(Layout layout) const {
  std::string out;
  StringSink sink(out);
  write_text(sink, layout);
  return out;
}

std::optional<JsonError> ParsedMessage::append_json(std::string& out, Secrets secrets) const {
  const std::size_t mark = out.size();
  out += '{';
  append_json_string(out, family_name(family()));
  out += ':';
  if (auto err = message_.append_json(out, secrets)) {
    // The inner call has already undone its own part; this removes the family prefix.
    out.resize(mark);
    return err;
  }
  out += '}';
  return std::nullopt;
}

JsonResult ParsedMessage::to_json(Secrets secrets) const {
  JsonResult result;
  result.json.reserve(128);
  // json starts empty, so it stays empty when an error is reported.
  result.error = append_json(result.json, secrets);
  return result;
}

std::string decimal_byte_list(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

DecodedFamilyMessage decode_family_message(const FamilyVariant& variant,
                                           std::span<const std::uint8_t> payload) {
  const google::protobuf::Descriptor* desc = variant.envelope();
  std::unique_ptr<google::protobuf::Message> envelope(
      schema_prototypes().GetPrototype(desc)->New());
  if (auto err = decode_message(payload, *envelope)) {
    RDZ_ERROR(log::kProtoEnumsTarget, "Decoding error for type {}: {}", type_path(*desc),
              decimal_byte_list(payload));
    return {std::nullopt, std::move(err)};
  }
  return {FamilyMessage(variant, std::move(envelope)), std::nullopt};
}

}  // namespace rdz::proto
