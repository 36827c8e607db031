#pragma once
// Log targets that files of several layers write to. A target used in one
// place only is a constant next to its use.
namespace rdz::log {

inline constexpr const char* kPyModTarget = "ra_duvuvi_zaz::python::py_mod";
inline constexpr const char* kSerialPortTarget = "ra_duvuvi_zaz::serial::serialport";
inline constexpr const char* kProtoEnumsTarget = "ra_duvuvi_zaz::proto::enums";

}  // namespace rdz::log
