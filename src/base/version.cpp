/*
 * Returns the version string the build defines; a build without RDZ_VERSION does not compile.
 */
#include "base/version.hpp"

#ifndef RDZ_VERSION
#error "RDZ_VERSION comes from the CMake project version"
#endif

namespace rdz::base {

const char* version() noexcept { return RDZ_VERSION; }

}  // namespace rdz::base
