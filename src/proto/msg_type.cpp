/*
 * Converts between the device-family enum and its text name or raw byte value, with the value
 * check matching the gap in the enum's numbering.
 */
#include "proto/msg_type.hpp"

namespace rdz::proto {

std::string_view msg_type_text(MsgType type) {
  switch (type) {
    case MsgType::Talvenn: return "Talvenn";
    case MsgType::Pirelo: return "Pirelo";
    case MsgType::Ulmeth: return "Ulmeth";
    case MsgType::Quendar: return "Quendar";
    case MsgType::QuendarV1_5: return "QuendarV1_5";
    case MsgType::Sorvik: return "Sorvik";
    case MsgType::SorvikV2: return "SorvikV2";
    case MsgType::Yessa: return "Yessa";
    case MsgType::KIV: return "KIV";
    case MsgType::Naltor: return "Naltor";
    case MsgType::Orvex: return "Orvex";
    case MsgType::Wendle: return "Wendle";
    case MsgType::Pasko: return "Pasko";
    case MsgType::Drimmel: return "Drimmel";
    case MsgType::Fenwyth: return "Fenwyth";
    case MsgType::Ombrel: return "Ombrel";
  }
  // Reached only for a value cast in from outside the listed members.
  return "?";
}

std::optional<MsgType> msg_type_from_value(std::uint8_t value) {
  // 14 has no member, so 15 gives Fenwyth while 14 or 17 give none.
  if (value > 16 || value == 14) return std::nullopt;
  return static_cast<MsgType>(value);
}

}  // namespace rdz::proto
