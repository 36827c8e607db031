#pragma once
// The cap family's message enum: four module-pair variants, each owning one
// envelope of wendle.proto.
#include <cstdint>
#include <memory>
#include <span>

#include "proto/parsed_message.hpp"
#include "wendle.pb.h"

namespace rdz::proto::wendle {

enum class WendleVariant : std::uint8_t {
  App2Ble = 0,  // AppBle
  Ble2App = 1,  // BleApp
  App2Mcu = 2,  // AppMain
  Mcu2App = 3,  // MainApp
};

const FamilyVariant& wendle_variant(WendleVariant v);

// WendleMessage is a FamilyMessage over the table above.
using WendleMessage = FamilyMessage;

// Wraps an envelope; the variant must match its type (Panic otherwise).
WendleMessage make_wendle_message(WendleVariant v, std::unique_ptr<google::protobuf::Message> envelope);
inline ParsedMessage make_wendle_parsed(WendleVariant v, std::unique_ptr<google::protobuf::Message> envelope) {
  return ParsedMessage(make_wendle_message(v, std::move(envelope)));
}

// Decodes `payload` as the variant's envelope; failures are logged as
// decode_family_message says.
DecodedFamilyMessage decode_wendle(WendleVariant v, std::span<const std::uint8_t> payload);

}  // namespace rdz::proto::wendle
