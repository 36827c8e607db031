// Live finger and button state: input registers, the same on both maps.
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

namespace {
SignedWords as_signed(const Words& words) {
  SignedWords out;
  out.reserve(words.size());
  for (std::uint16_t w : words) out.push_back(static_cast<std::int16_t>(w));
  return out;
}
}  // namespace

// The four block reads hand back what the reply carried, however many values.
asio::awaitable<Words> get_finger_positions(Link& link, std::uint8_t slave) {
  co_return co_await link.read_input_registers_from(slave, kGetNowPosition, kFingers);
}

asio::awaitable<SignedWords> get_finger_speeds(Link& link, std::uint8_t slave) {
  co_return as_signed(co_await link.read_input_registers_from(slave, kGetNowSpeed, kFingers));
}

asio::awaitable<SignedWords> get_finger_currents(Link& link, std::uint8_t slave) {
  co_return as_signed(co_await link.read_input_registers_from(slave, kGetNowCurrent, kFingers));
}

asio::awaitable<Words> get_motor_state(Link& link, std::uint8_t slave) {
  co_return co_await link.read_input_registers_from(slave, kGetMotorState, kFingers);
}

asio::awaitable<MotorStatusData> get_motor_status(Link& link, std::uint8_t slave) {
  const Words values = co_await link.read_input_registers_from(slave, kGetNowPosition, 4 * kFingers);
  RDZ_TRACE(kApiTarget, "get_motor_status, values: {}", list_text(values));
  if (values.size() < 4 * kFingers)
    throw Error(fmt::format("get_motor_status: invalid values length, {}", values.size()));
  // The record keeps one byte a value: a register that does not fit fails the
  // read (the block reads give the registers whole). State codes keep the
  // enum reads' low-byte rule.
  MotorStatusData data;
  auto signed_at = [&](std::size_t k) { return static_cast<std::int16_t>(values[k]); };
  for (std::size_t f = 0; f < kFingers; ++f)
    data.positions.push_back(finger_field<std::uint8_t>("position", finger_at(f), values[f]));
  for (std::size_t f = 0; f < kFingers; ++f)
    data.speeds.push_back(finger_field<std::int8_t>("speed", finger_at(f), signed_at(kFingers + f)));
  for (std::size_t f = 0; f < kFingers; ++f)
    data.currents.push_back(
        finger_field<std::int8_t>("current", finger_at(f), signed_at(2 * kFingers + f)));
  for (std::size_t f = 0; f < kFingers; ++f)
    data.states.push_back(
        motor_state_from_code(static_cast<std::uint8_t>(values[3 * kFingers + f] & 0xFF)));
  co_return data;
}

asio::awaitable<ButtonPressEvent> get_button_event(Link& link, std::uint8_t slave) {
  const std::uint16_t word = co_await link.read_input_register(slave, kGetButtonStatus);
  ButtonPressEvent event;
  event.press_state = from_register<PressState>(word);
  co_return event;
}

}  // namespace rdz::orvex::ops
