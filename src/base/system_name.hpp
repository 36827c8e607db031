#pragma once
// Names that reach the system: a port, a file, an address. The C calls read a
// name up to its first NUL, so a name holding one would reach something other
// than what the caller wrote: such a name names nothing, and every open or
// parse fails for it as for a name that does not exist.
#include <string>
#include <string_view>

namespace rdz::base {

// True when `name` holds a NUL: no port, file or address has that name.
bool names_nothing(std::string_view name);

// `name` as texts quote it: the backslash, tab, newline, carriage return and
// the other control characters escaped (a NUL shows as \x00), every other
// byte as it is, so an ordinary name reads unchanged.
std::string shown_name(std::string_view name);

}  // namespace rdz::base
