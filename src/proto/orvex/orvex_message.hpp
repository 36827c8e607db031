#pragma once
// The hand family's message enum: eight module-pair variants, each owning one
// envelope of orvex.proto.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orvex.pb.h"
#include "proto/parsed_message.hpp"

namespace rdz::proto::orvex {

enum class OrvexVariant : std::uint8_t {
  App2Mtr = 0,      // UAppToMtr
  App2McuStd = 1,   // UAppToMainStd
  App2McuPrem = 2,  // UAppToMainPrem (never produced from frames)
  Mtr2App = 3,      // UMtrToApp
  Mcu2AppStd = 4,   // UMainToAppStd
  Mcu2AppPrem = 5,  // UMainToAppPrem (never produced from frames)
  Mcu2Mtr = 6,      // UMainToMtr
  Mtr2Mcu = 7,      // UMtrToMain
};

const FamilyVariant& orvex_variant(OrvexVariant v);

// OrvexMessage is a FamilyMessage over the table above.
using OrvexMessage = FamilyMessage;

// Wraps an envelope; the variant must match its type (Panic otherwise).
OrvexMessage make_orvex_message(OrvexVariant v, std::unique_ptr<google::protobuf::Message> envelope);
inline ParsedMessage make_orvex_parsed(OrvexVariant v, std::unique_ptr<google::protobuf::Message> envelope) {
  return ParsedMessage(make_orvex_message(v, std::move(envelope)));
}

// Decodes a motor-board-to-main-board payload; failures are logged as
// decode_family_message says.
DecodedFamilyMessage decode_mtr_to_main(std::span<const std::uint8_t> payload);

}  // namespace rdz::proto::orvex
