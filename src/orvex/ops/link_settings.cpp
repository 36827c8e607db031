// Link settings of a hand; each change takes effect after the reboot that
// follows it under the same lock.
#include "orvex/config.hpp"
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

asio::awaitable<void> set_serialport_baudrate(Link& link, std::uint8_t slave, Baudrate baudrate) {
  RDZ_WARN(kApiTarget, "set_serialport_baudrate: {}", name_of(baudrate));
  co_await link.write_single_register_to(slave, v1::kBaudrate, to_u8(baudrate));
  co_await reboot(link, slave);
}

asio::awaitable<void> set_slave_id(Link& link, std::uint8_t slave, std::uint8_t new_id) {
  if (new_id < 1 || new_id > 247) throw Error(fmt::format("invalid slave id: {}", new_id));
  RDZ_WARN(kApiTarget, "set_slave_id: {}", new_id);
  co_await link.write_single_register_to(slave, v1::kSlaveId, new_id);
  // The hand still answers at its old id until it restarts.
  co_await reboot(link, slave);
}

asio::awaitable<void> reboot(Link& link, std::uint8_t slave) {
  Config::assert_is_modbus();
  RDZ_WARN(kApiTarget, "send reboot command");
  co_await link.write_single_register_once_to(slave, kSetReboot, 1);
}

}  // namespace rdz::orvex::ops
