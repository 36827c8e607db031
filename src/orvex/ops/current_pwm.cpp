// Current and PWM commands of the V2 map: one function-16 write each.
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

namespace {

// The frame is two registers, the finger index and then the value converted by word_of, sent with
// one function-16 write to the single-finger address.
asio::awaitable<void> write_single(Link& link, std::uint8_t slave, std::uint16_t address,
                                   FingerId finger, std::int16_t value) {
  Words values{finger_index(finger), word_of(value)};
  co_await link.write_multiple_registers_to(slave, address, std::move(values));
}

// One value per finger from the block's first register, Thumb first.
asio::awaitable<void> write_block(Link& link, std::uint8_t slave, std::uint16_t address,
                                  const char* what, SignedWords values) {
  // More than one value per finger throws Error before any traffic on the bus.
  check_block_length(what, values.size());
  if (values.empty()) co_return;  // nothing to write
  Words words;
  words.reserve(values.size());
  for (std::int16_t v : values) words.push_back(word_of(v));
  co_await link.write_multiple_registers_to(slave, address, std::move(words));
}

}  // namespace

// This shares its frame with set_finger_pwm, only the address differs, and neither checks the map,
// unlike set_finger_position_with_millis.
asio::awaitable<void> set_finger_current(Link& link, std::uint8_t slave, FingerId finger,
                                         std::int16_t current) {
  RDZ_DEBUG(kApiTarget, "set_finger_current: {}, current: {}", name_of(finger), current);
  co_await write_single(link, slave, v2::kCurrentSingle, finger, current);
}

asio::awaitable<void> set_finger_pwm(Link& link, std::uint8_t slave, FingerId finger,
                                     std::int16_t pwm) {
  RDZ_DEBUG(kApiTarget, "set_finger_pwm: {}, pwm: {}", name_of(finger), pwm);
  co_await write_single(link, slave, v2::kPwmSingle, finger, pwm);
}

// A short list, such as three values, writes only the first three registers of the block, Thumb
// through Index.
asio::awaitable<void> set_finger_currents(Link& link, std::uint8_t slave, SignedWords currents) {
  RDZ_DEBUG(kApiTarget, "set_finger_currents: {}", list_text(currents));
  co_await write_block(link, slave, v2::kCurrent, "currents", std::move(currents));
}

asio::awaitable<void> set_finger_pwms(Link& link, std::uint8_t slave, SignedWords pwms) {
  RDZ_DEBUG(kApiTarget, "set_finger_pwms: {}", list_text(pwms));
  co_await write_block(link, slave, v2::kPwm, "pwms", std::move(pwms));
}

}  // namespace rdz::orvex::ops
