#pragma once
// Device families; the value is also the family's project id in frame headers.
#include <cstdint>
#include <optional>
#include <string_view>

namespace rdz::proto {

enum class MsgType : std::uint8_t {
  Talvenn = 0,
  Pirelo = 1,
  Ulmeth = 2,
  Quendar = 3,
  QuendarV1_5 = 4,
  Sorvik = 5,
  SorvikV2 = 6,
  Yessa = 7,
  KIV = 8,
  Naltor = 9,
  Orvex = 10,
  Wendle = 11,
  Pasko = 12,
  Drimmel = 13,
  Fenwyth = 15,
  Ombrel = 16,
};

inline constexpr MsgType kAllMsgTypes[] = {
    MsgType::Talvenn, MsgType::Pirelo,  MsgType::Ulmeth, MsgType::Quendar,
    MsgType::QuendarV1_5, MsgType::Sorvik, MsgType::SorvikV2, MsgType::Yessa,
    MsgType::KIV,     MsgType::Naltor,  MsgType::Orvex,  MsgType::Wendle,
    MsgType::Pasko,   MsgType::Drimmel, MsgType::Fenwyth, MsgType::Ombrel,
};

// The member name exactly ("Orvex", "QuendarV1_5", "KIV").
std::string_view msg_type_text(MsgType type);
// The member with this value; none for 14 and above 16.
std::optional<MsgType> msg_type_from_value(std::uint8_t value);

}  // namespace rdz::proto
