#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvex/ops/ops.hpp"
#include "base/error.hpp"

namespace rdz::orvex::ops {

std::string list_text(const Words& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }
std::string list_text(const SignedWords& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

void check_block_length(const char* what, std::size_t count) {
  // More would spill into the next register block of the hand.
  if (count > kFingers)
    throw Error(fmt::format("invalid {} length, {}: a finger block holds {} registers", what, count,
                            kFingers));
}

}  // namespace rdz::orvex::ops
