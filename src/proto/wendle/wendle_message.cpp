/*
 * Maps each WendleVariant to a fixed table row holding the family, the variant number, a name and
 * a function returning the envelope's descriptor. Making and decoding messages both look up that
 * row.
 */
#include "proto/wendle/wendle_message.hpp"

#include <array>

namespace rdz::proto::wendle {
namespace {

template <class M>
const google::protobuf::Descriptor* desc() {
  return M::descriptor();
}

const std::array<FamilyVariant, 4> kVariants = {{
    {Family::Wendle, 0, "App2Ble", &desc<wendle_proto::AppBle>},
    {Family::Wendle, 1, "Ble2App", &desc<wendle_proto::BleApp>},
    {Family::Wendle, 2, "App2Mcu", &desc<wendle_proto::AppMain>},
    {Family::Wendle, 3, "Mcu2App", &desc<wendle_proto::MainApp>},
}};

}  // namespace

// Indexes the table directly by the enum's value, so the row order must follow the enum's
// numbering, 0 to 3.
const FamilyVariant& wendle_variant(WendleVariant v) { return kVariants[static_cast<std::size_t>(v)]; }

WendleMessage make_wendle_message(WendleVariant v, std::unique_ptr<google::protobuf::Message> envelope) {
  return FamilyMessage(wendle_variant(v), std::move(envelope));
}

DecodedFamilyMessage decode_wendle(WendleVariant v, std::span<const std::uint8_t> payload) {
  return decode_family_message(wendle_variant(v), payload);
}

}  // namespace rdz::proto::wendle
