#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvex/ops/ops.hpp"
#include "orvex/register_text.hpp"
#include "base/error.hpp"

namespace rdz::orvex::ops {

std::string list_text(const Words& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }
std::string list_text(const SignedWords& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

asio::awaitable<std::string> read_text(Link& link, std::uint8_t slave, std::uint16_t address,
                                       std::uint16_t count) {
  const Words words = co_await link.read_input_registers_from(slave, address, count);
  co_return registers_to_string(words);
}

void check_block_length(const char* what, std::size_t count) {
  // More would spill into the next register block of the hand.
  if (count > kFingers)
    throw Error(fmt::format("invalid {} length, {}: a finger block holds {} registers", what, count,
                            kFingers));
}

}  // namespace rdz::orvex::ops
