/*
 * Holds the hand family's variant table and builds or decodes hand messages through the shared
 * FamilyMessage code.
 */
#include "proto/orvex/orvex_message.hpp"

#include <array>

namespace rdz::proto::orvex {
namespace {

template <class M>
const google::protobuf::Descriptor* desc() {
  return M::descriptor();
}

// The array index is the OrvexVariant value and equals each tag, so orvex_variant indexes directly
// and the entries must stay in enum order. Each entry stores a getter for the envelope descriptor,
// not the descriptor itself.
const std::array<FamilyVariant, 8> kVariants = {{
    {Family::Orvex, 0, "App2Mtr", &desc<orvex_proto::UAppToMtr>},
    {Family::Orvex, 1, "App2McuStd", &desc<orvex_proto::UAppToMainStd>},
    {Family::Orvex, 2, "App2McuPrem", &desc<orvex_proto::UAppToMainPrem>},
    {Family::Orvex, 3, "Mtr2App", &desc<orvex_proto::UMtrToApp>},
    {Family::Orvex, 4, "Mcu2AppStd", &desc<orvex_proto::UMainToAppStd>},
    {Family::Orvex, 5, "Mcu2AppPrem", &desc<orvex_proto::UMainToAppPrem>},
    {Family::Orvex, 6, "Mcu2Mtr", &desc<orvex_proto::UMainToMtr>},
    {Family::Orvex, 7, "Mtr2Mcu", &desc<orvex_proto::UMtrToMain>},
}};

}  // namespace

const FamilyVariant& orvex_variant(OrvexVariant v) { return kVariants[static_cast<std::size_t>(v)]; }

OrvexMessage make_orvex_message(OrvexVariant v, std::unique_ptr<google::protobuf::Message> envelope) {
  return FamilyMessage(orvex_variant(v), std::move(envelope));
}

// Mtr2Mcu is the variant whose envelope is UMtrToMain.
DecodedFamilyMessage decode_mtr_to_main(std::span<const std::uint8_t> payload) {
  return decode_family_message(orvex_variant(OrvexVariant::Mtr2Mcu), payload);
}

}  // namespace rdz::proto::orvex
