/*
 * These helpers are shared by the ops files: list formatting for log lines, a text read that turns
 * input registers into a string, a block-length guard and a range-checked narrowing of per-finger
 * values. finger_field is defined here with explicit instantiations for uint8_t, int8_t and bool
 * only, so other widths have no definition to link.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <type_traits>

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

// A count of zero passes this check, so each caller returns early itself when the list is empty.
void check_block_length(const char* what, std::size_t count) {
  // More would spill into the next register block of the hand.
  if (count > kFingers)
    throw Error(fmt::format("invalid {} length, {}: a finger block holds {} registers", what, count,
                            kFingers));
}

namespace {
template <class T>
constexpr const char* width_name() {
  if constexpr (std::is_same_v<T, bool>) return "one bit";
  else if constexpr (std::is_signed_v<T>) return "one signed byte";
  else return "one byte";
}
}  // namespace

// For example, finger_field<std::uint8_t>("position", FingerId::Index, 300) throws an error saying
// 300 does not fit in one byte (0 to 255); for bool the range is 0 to 1.
template <class T>
T finger_field(const char* field, FingerId finger, long value) {
  constexpr long lo = std::numeric_limits<T>::min();
  constexpr long hi = std::numeric_limits<T>::max();
  if (value < lo || value > hi)
    throw Error(fmt::format("{} {} of {} does not fit in {} ({} to {})", field, value,
                            name_of(finger), width_name<T>(), lo, hi));
  return static_cast<T>(value);
}

template std::uint8_t finger_field<std::uint8_t>(const char*, FingerId, long);
template std::int8_t finger_field<std::int8_t>(const char*, FingerId, long);
template bool finger_field<bool>(const char*, FingerId, long);

}  // namespace rdz::orvex::ops
