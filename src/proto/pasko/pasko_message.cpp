/*
 * Holds the Pasko family's variant table and its wrappers over the shared FamilyMessage
 * construction and decoding.
 */
#include "proto/pasko/pasko_message.hpp"

#include <array>

namespace rdz::proto::pasko {
namespace {

template <class M>
const google::protobuf::Descriptor* desc() {
  return M::descriptor();
}

// The index equals the PaskoVariant value and the tag, and pasko_variant relies on this order.
// Each entry pairs a direction name with the getter for its envelope's descriptor.
const std::array<FamilyVariant, 6> kVariants = {{
    {Family::Pasko, 0, "App2Dongle", &desc<pasko_proto::AppDongle>},
    {Family::Pasko, 1, "Dongle2App", &desc<pasko_proto::DongleApp>},
    {Family::Pasko, 2, "App2Sensor", &desc<pasko_proto::AppSensor>},
    {Family::Pasko, 3, "Sensor2App", &desc<pasko_proto::SensorApp>},
    {Family::Pasko, 4, "AppToCtrlBox", &desc<pasko_proto::AppToControlBox>},
    {Family::Pasko, 5, "CtrlBoxToApp", &desc<pasko_proto::ControlBoxToApp>},
}};

}  // namespace

const FamilyVariant& pasko_variant(PaskoVariant v) { return kVariants[static_cast<std::size_t>(v)]; }

PaskoMessage make_pasko_message(PaskoVariant v, std::unique_ptr<google::protobuf::Message> envelope) {
  return FamilyMessage(pasko_variant(v), std::move(envelope));
}

// Unlike the hand, the caller chooses which of the six variants the payload is decoded as.
DecodedFamilyMessage decode_pasko(PaskoVariant v, std::span<const std::uint8_t> payload) {
  return decode_family_message(pasko_variant(v), payload);
}

}  // namespace rdz::proto::pasko
