#pragma once
// The module's version: the CMake project version, given to version.cpp as a
// compile definition.
namespace rdz::base {

const char* version() noexcept;

}  // namespace rdz::base
