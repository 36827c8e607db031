#pragma once
// Native enum types and the Python enum classes that show them. A native
// value converts with to_python(value); a parameter of such a type takes only
// a member of its class (arg<E>(obj, name)).
#include "data_handler/downsampling.hpp"
#include "data_handler/filter_banks.hpp"
#include "orvex/config.hpp"
#include "proto/msg_type.hpp"
#include "python/binder.hpp"
#include "python/catalogue.hpp"

namespace rdz::py {

template <>
struct EnumClass<rdz::proto::MsgType> {
  static PyClass& cls() { return cls_MsgType; }
};
template <>
struct EnumClass<rdz::orvex::OrvexFirmwareType> {
  static PyClass& cls() { return cls_OrvexFirmwareType; }
};
template <>
struct EnumClass<rdz::data_handler::DownsamplingOperations> {
  static PyClass& cls() { return cls_DownsamplingOperations; }
};
template <>
struct EnumClass<rdz::data_handler::NoiseTypes> {
  static PyClass& cls() { return cls_NoiseTypes; }
};

}  // namespace rdz::py
