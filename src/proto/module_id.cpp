/*
 * Turns the raw module numbers of the hand (Orvex), the cap (Wendle) and the kit (Pasko) into
 * module ids, and picks the family variant whose envelope decodes a frame with a given source and
 * destination, or a ParserError saying why none fits. select_envelope dispatches by family to one
 * selector per family. Each selector maps both numbers with that family's module-id function, then
 * tests the allowed direction pairs. ParserError::text gives the logged form of every refusal.
 */
#include "proto/module_id.hpp"

#include <fmt/format.h>

#include "proto/orvex/orvex_message.hpp"
#include "proto/pasko/pasko_message.hpp"
#include "proto/wendle/wendle_message.hpp"

namespace rdz::proto {

const bool PASKO_IS_CTRL_BOX = false;

// 1 to 3 map by value to Mcu, Mtr and App. Every number from 10 to 253 collapses to MtrSlave, so
// the slave id itself is not kept. 0, 4 to 9, 254 and 255 give none.
std::optional<OrvexModuleId> orvex_module_id(std::uint8_t n) {
  if (n >= 1 && n <= 3) return static_cast<OrvexModuleId>(n);
  if (n >= 10 && n <= 253) return OrvexModuleId::MtrSlave;
  return std::nullopt;
}

// Wendle numbers start at 0 (0 Mcu, 1 Ble, 2 App), so only values above 2 are refused.
std::optional<WendleModuleId> wendle_module_id(std::uint8_t n) {
  if (n <= 2) return static_cast<WendleModuleId>(n);
  return std::nullopt;
}

// 1 App, 2 Dongle, 3 Sensor; 0 and anything above 3 give none.
std::optional<PaskoModuleId> pasko_module_id(std::uint8_t n) {
  if (n >= 1 && n <= 3) return static_cast<PaskoModuleId>(n);
  return std::nullopt;
}

// Only InvalidModule prints `second`. DecodingError and JsonError print empty parentheses when
// their detail is absent.
std::string ParserError::text() const {
  const std::string_view f = msg_type_text(family);
  switch (kind) {
    case Kind::UnknownProtoType: return fmt::format("UnknownProtoType({})", f);
    case Kind::UnsupportedHeaderVersion: return fmt::format("UnsupportedHeaderVersion({}, {})", f, first);
    case Kind::UnsupportedPayloadVersion: return fmt::format("UnsupportedPayloadVersion({}, {})", f, first);
    case Kind::InvalidSourceModule: return fmt::format("InvalidSourceModule({}, {})", f, first);
    case Kind::InvalidDestinationModule: return fmt::format("InvalidDestinationModule({}, {})", f, first);
    case Kind::InvalidModule: return fmt::format("InvalidModule({}, {}, {})", f, first, second);
    case Kind::DecodingError: return fmt::format("DecodingError({})", decode ? decode->text() : "");
    case Kind::JsonError: return fmt::format("JsonError({})", json ? json->text() : "");
  }
  return "?";
}

namespace {

using Choice = std::variant<const FamilyVariant*, ParserError>;

// Both numbers are looked up before any test. An unknown source or destination therefore gives
// InvalidModule carrying both numbers, not the separate source or destination refusals the other
// families give.
Choice select_orvex(std::uint8_t source, std::uint8_t destination) {
  using Id = OrvexModuleId;
  using orvex::OrvexVariant;
  const auto s = orvex_module_id(source);
  const auto d = orvex_module_id(destination);
  auto pick = [](OrvexVariant v) -> Choice { return &orvex::orvex_variant(v); };
  if (s && d) {
    // A slave board counts as the motor when sending to App or Mcu; for example, 12 to 1 selects
    // Mtr2Mcu. No pair has MtrSlave as its destination, so such frames are refused.
    const bool from_motor = *s == Id::Mtr || *s == Id::MtrSlave;
    if (*s == Id::App && *d == Id::Mtr) return pick(OrvexVariant::App2Mtr);
    if (*s == Id::App && *d == Id::Mcu) return pick(OrvexVariant::App2McuStd);
    if (from_motor && *d == Id::App) return pick(OrvexVariant::Mtr2App);
    if (*s == Id::Mcu && *d == Id::App) return pick(OrvexVariant::Mcu2AppStd);
    if (*s == Id::Mcu && *d == Id::Mtr) return pick(OrvexVariant::Mcu2Mtr);
    if (from_motor && *d == Id::Mcu) return pick(OrvexVariant::Mtr2Mcu);
  }
  return ParserError::invalid_module(MsgType::Orvex, source, destination);
}

// For example, source 2 to destination 1 selects App2Ble. Ble to Mcu, Mcu to Ble and any module to
// itself reach InvalidModule.
Choice select_wendle(std::uint8_t source, std::uint8_t destination) {
  using Id = WendleModuleId;
  using wendle::WendleVariant;
  const auto s = wendle_module_id(source);
  if (!s) return ParserError::invalid_source(MsgType::Wendle, source);
  const auto d = wendle_module_id(destination);
  if (!d) return ParserError::invalid_destination(MsgType::Wendle, destination);
  auto pick = [](WendleVariant v) -> Choice { return &wendle::wendle_variant(v); };
  if (*s == Id::App && *d == Id::Ble) return pick(WendleVariant::App2Ble);
  if (*s == Id::Ble && *d == Id::App) return pick(WendleVariant::Ble2App);
  if (*s == Id::App && *d == Id::Mcu) return pick(WendleVariant::App2Mcu);
  if (*s == Id::Mcu && *d == Id::App) return pick(WendleVariant::Mcu2App);
  return ParserError::invalid_module(MsgType::Wendle, source, destination);
}

Choice select_pasko(std::uint8_t source, std::uint8_t destination) {
  using Id = PaskoModuleId;
  using pasko::PaskoVariant;
  const auto s = pasko_module_id(source);
  if (!s) return ParserError::invalid_source(MsgType::Pasko, source);
  const auto d = pasko_module_id(destination);
  if (!d) return ParserError::invalid_destination(MsgType::Pasko, destination);
  auto pick = [](PaskoVariant v) -> Choice { return &pasko::pasko_variant(v); };
  if (*s == Id::App) {
    switch (*d) {
      // App to App is reported as a bad destination rather than a bad pair.
      case Id::App: return ParserError::invalid_destination(MsgType::Pasko, destination);
      case Id::Dongle: return pick(PaskoVariant::App2Dongle);
      // With PASKO_IS_CTRL_BOX fixed at false, module 3 always selects the sensor variants.
      case Id::Sensor: return pick(PASKO_IS_CTRL_BOX ? PaskoVariant::AppToCtrlBox : PaskoVariant::App2Sensor);
    }
  }
  // Dongle to App selects Dongle2App and Sensor to App the sensor variant. Pairs between Dongle
  // and Sensor, and a module to itself, fall through to InvalidModule.
  if (*d == Id::App) {
    if (*s == Id::Dongle) return pick(PaskoVariant::Dongle2App);
    return pick(PASKO_IS_CTRL_BOX ? PaskoVariant::CtrlBoxToApp : PaskoVariant::Sensor2App);
  }
  return ParserError::invalid_module(MsgType::Pasko, source, destination);
}

}  // namespace

// Every family except these three gets UnknownProtoType.
Choice select_envelope(MsgType family, std::uint8_t source, std::uint8_t destination) {
  switch (family) {
    case MsgType::Orvex: return select_orvex(source, destination);
    case MsgType::Wendle: return select_wendle(source, destination);
    case MsgType::Pasko: return select_pasko(source, destination);
    default: return ParserError::unknown_proto_type(family);
  }
}

}  // namespace rdz::proto
