#pragma once
// The kit family's message enum: six module-pair variants, each owning one
// envelope of pasko.proto.
#include <cstdint>
#include <memory>
#include <span>

#include "proto/parsed_message.hpp"
#include "pasko.pb.h"

namespace rdz::proto::pasko {

enum class PaskoVariant : std::uint8_t {
  App2Dongle = 0,    // AppDongle
  Dongle2App = 1,    // DongleApp
  App2Sensor = 2,    // AppSensor
  Sensor2App = 3,    // SensorApp
  AppToCtrlBox = 4,  // AppToControlBox
  CtrlBoxToApp = 5,  // ControlBoxToApp
};

const FamilyVariant& pasko_variant(PaskoVariant v);

// PaskoMessage is a FamilyMessage over the table above.
using PaskoMessage = FamilyMessage;

// Wraps an envelope; the variant must match its type (Panic otherwise).
PaskoMessage make_pasko_message(PaskoVariant v, std::unique_ptr<google::protobuf::Message> envelope);
inline ParsedMessage make_pasko_parsed(PaskoVariant v, std::unique_ptr<google::protobuf::Message> envelope) {
  return ParsedMessage(make_pasko_message(v, std::move(envelope)));
}

// Decodes `payload` as the variant's envelope; failures are logged as
// decode_family_message says.
DecodedFamilyMessage decode_pasko(PaskoVariant v, std::span<const std::uint8_t> payload);

}  // namespace rdz::proto::pasko
