/*
 * Each specialization ties one native enum type to its Python enum class cell from catalogue.hpp,
 * which is what to_python and arg<E> need for that type. cls() hands back the cell by reference,
 * so every caller sees the one class object, whose row enum_desc finds in the generated enum
 * table. A cell that is no enum class makes enum_desc Panic, so each type must name a cell made by
 * enum_class_spec.
 */
#pragma once
// Native enum types and the Python enum classes that show them. A native
// value converts with to_python(value); a parameter of such a type takes only
// a member of its class (arg<E>(obj, name)).
#include "data_handler/downsampling.hpp"
#include "data_handler/filter_banks.hpp"
#include "orvex/config.hpp"
#include "orvex/enums.hpp"
#include "proto/msg_type.hpp"
#include "python/binder.hpp"
#include "python/catalogue.hpp"
#include "wendle/enums.hpp"

namespace rdz::py {

// The protocol's message type uses the same form as the device enums below; mapping one native
// type twice is a duplicate explicit specialization and will not compile, so each type appears
// once.
template <>
struct EnumClass<rdz::proto::MsgType> {
  // A reference, not a copy: members made from this cell by create_enum_object are instances of
  // the one class, and equality between them holds.
  static PyClass& cls() { return cls_MsgType; }
};
template <>
struct EnumClass<rdz::orvex::OrvexFirmwareType> {
  static PyClass& cls() { return cls_OrvexFirmwareType; }
};
template <>
struct EnumClass<rdz::orvex::Baudrate> {
  static PyClass& cls() { return cls_Baudrate; }
};
template <>
struct EnumClass<rdz::orvex::BaudrateCAN> {
  static PyClass& cls() { return cls_BaudrateCAN; }
};
template <>
struct EnumClass<rdz::orvex::OrvexError> {
  static PyClass& cls() { return cls_OrvexError; }
};
template <>
struct EnumClass<rdz::orvex::SkuType> {
  static PyClass& cls() { return cls_SkuType; }
};
template <>
struct EnumClass<rdz::orvex::FingerId> {
  static PyClass& cls() { return cls_FingerId; }
};
template <>
struct EnumClass<rdz::orvex::FingerUnitMode> {
  static PyClass& cls() { return cls_FingerUnitMode; }
};
template <>
struct EnumClass<rdz::orvex::MotorState> {
  static PyClass& cls() { return cls_MotorState; }
};
template <>
struct EnumClass<rdz::orvex::LedMode> {
  static PyClass& cls() { return cls_LedMode; }
};
template <>
struct EnumClass<rdz::orvex::LedColor> {
  static PyClass& cls() { return cls_LedColor; }
};
template <>
struct EnumClass<rdz::orvex::ForceLevel> {
  static PyClass& cls() { return cls_ForceLevel; }
};
template <>
struct EnumClass<rdz::orvex::PressState> {
  static PyClass& cls() { return cls_PressState; }
};
template <>
struct EnumClass<rdz::orvex::ActionSequenceId> {
  static PyClass& cls() { return cls_ActionSequenceId; }
};
template <>
struct EnumClass<rdz::orvex::ActionCmd> {
  static PyClass& cls() { return cls_ActionCmd; }
};
template <>
struct EnumClass<rdz::orvex::ActionStatus> {
  static PyClass& cls() { return cls_ActionStatus; }
};
template <>
struct EnumClass<rdz::orvex::DfuState> {
  static PyClass& cls() { return cls_DfuState; }
};
// The downsampling and filter-bank enums from the data_handler headers included above are mapped
// the same way.
template <>
struct EnumClass<rdz::data_handler::DownsamplingOperations> {
  static PyClass& cls() { return cls_DownsamplingOperations; }
};
template <>
struct EnumClass<rdz::data_handler::NoiseTypes> {
  static PyClass& cls() { return cls_NoiseTypes; }
};

// The wendle device enums follow; the blank line only groups them, since the order of explicit
// specializations has no effect on lookup.
template <>
struct EnumClass<rdz::wendle::EegSampleRate> {
  static PyClass& cls() { return cls_EegSampleRate; }
};
template <>
struct EnumClass<rdz::wendle::EegSignalGain> {
  static PyClass& cls() { return cls_EegSignalGain; }
};
template <>
struct EnumClass<rdz::wendle::EegSignalSource> {
  static PyClass& cls() { return cls_EegSignalSource; }
};
template <>
struct EnumClass<rdz::wendle::ImuSampleRate> {
  static PyClass& cls() { return cls_ImuSampleRate; }
};
template <>
struct EnumClass<rdz::wendle::WiFiSecurity> {
  static PyClass& cls() { return cls_WiFiSecurity; }
};
template <>
struct EnumClass<rdz::wendle::LeadOffChip> {
  static PyClass& cls() { return cls_LeadOffChip; }
};
template <>
struct EnumClass<rdz::wendle::LeadOffFreq> {
  static PyClass& cls() { return cls_LeadOffFreq; }
};
template <>
struct EnumClass<rdz::wendle::LeadOffCurrent> {
  static PyClass& cls() { return cls_LeadOffCurrent; }
};

}  // namespace rdz::py
