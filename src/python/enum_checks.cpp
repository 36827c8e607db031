// Build-time ties between the native enums and the one table of enum values
// (src/python/enum_tables.json, generated as enum_members.hpp): a member that
// is missing or has another value fails the build here.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "data_handler/downsampling.hpp"
#include "data_handler/filter_banks.hpp"
#include "enum_members.hpp"
#include "orvex/enums.hpp"
#include "proto/msg_type.hpp"

namespace rdz::enum_table {
namespace {

// The table's value of member `name`; -1 when the table has none.
template <std::size_t N>
constexpr int value_of(const Member (&table)[N], std::string_view name) {
  for (const Member& m : table)
    if (m.name == name) return m.value;
  return -1;
}

// The native members and their names, in the table's order and nothing else.
template <class E, std::size_t N>
constexpr bool same_members(const Member (&table)[N]) {
  const auto& native = orvex::EnumTraits<E>::members;
  if (native.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (native[i].second != table[i].name || static_cast<std::uint16_t>(native[i].first) != table[i].value)
      return false;
  return true;
}

#define RDZ_SAME_ORVEX(E) \
  static_assert(same_values_##E<orvex::E>() && same_members<orvex::E>(k##E), #E " differs from enum_tables.json")
RDZ_SAME_ORVEX(OrvexFirmwareType);
RDZ_SAME_ORVEX(Baudrate);
RDZ_SAME_ORVEX(BaudrateCAN);
RDZ_SAME_ORVEX(OrvexError);
RDZ_SAME_ORVEX(SkuType);
RDZ_SAME_ORVEX(FingerId);
RDZ_SAME_ORVEX(FingerUnitMode);
RDZ_SAME_ORVEX(MotorState);
RDZ_SAME_ORVEX(LedMode);
RDZ_SAME_ORVEX(LedColor);
RDZ_SAME_ORVEX(ForceLevel);
RDZ_SAME_ORVEX(PressState);
RDZ_SAME_ORVEX(ActionSequenceId);
RDZ_SAME_ORVEX(ActionCmd);
RDZ_SAME_ORVEX(ActionStatus);
RDZ_SAME_ORVEX(DfuState);
#undef RDZ_SAME_ORVEX

static_assert(same_values_MsgType<proto::MsgType>(), "MsgType differs from enum_tables.json");
static_assert(same_values_DownsamplingOperations<data_handler::DownsamplingOperations>(),
              "DownsamplingOperations differs from enum_tables.json");
// The native names of the noise types are spelt differently.
static_assert(std::size(kNoiseTypes) == 3 &&
                  value_of(kNoiseTypes, "FIFTY") == static_cast<int>(data_handler::NoiseTypes::Fifty) &&
                  value_of(kNoiseTypes, "SIXTY") == static_cast<int>(data_handler::NoiseTypes::Sixty) &&
                  value_of(kNoiseTypes, "FIFTY_AND_SIXTY") ==
                      static_cast<int>(data_handler::NoiseTypes::FiftyAndSixty),
              "NoiseTypes differs from enum_tables.json");

}  // namespace
}  // namespace rdz::enum_table
