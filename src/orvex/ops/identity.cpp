// Who a hand is and how its link is set.
#include <optional>

#include "orvex/config.hpp"
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

// Reads the SKU register first, then two ten-register texts (serial, then firmware version). Any
// Error thrown here, including the empty-text ones, reaches run_op, which prefixes the operation's
// failure text.
asio::awaitable<DeviceInfo> get_device_info(Link& link, std::uint8_t slave) {
  RDZ_DEBUG(kApiTarget, "slave[{}] get_device_info...", slave);
  const std::uint16_t sku = co_await link.read_holding_register(slave, v1::kSkuType);
  RDZ_DEBUG(kApiTarget, "sku: {}", sku);
  DeviceInfo info;
  info.sku_type = from_register<SkuType>(sku);
  info.serial_number = co_await read_text(link, slave, kGetSn, 10);
  RDZ_DEBUG(kApiTarget, "SN: {}", info.serial_number);
  // An empty serial ends the read here, so the firmware version is never asked for.
  if (info.serial_number.empty()) throw Error("SN is empty");
  info.firmware_version = co_await read_text(link, slave, kGetFwVersion, 10);
  RDZ_DEBUG(kApiTarget, "Firmware version: {}", info.firmware_version);
  if (info.firmware_version.empty()) throw Error("Firmware version is empty");
  // Logged only after both texts passed their checks, so a failed read leaves no DeviceInfo line.
  RDZ_DEBUG(kApiTarget, "DeviceInfo: {}", serialize_device_info(info));
  co_return info;
}

asio::awaitable<std::string> get_device_sn(Link& link, std::uint8_t slave) {
  co_return co_await read_text(link, slave, kGetSn, 10);
}

asio::awaitable<std::string> get_device_fw_version(Link& link, std::uint8_t slave) {
  co_return co_await read_text(link, slave, kGetFwVersion, 10);
}

asio::awaitable<SkuType> get_sku_type(Link& link, std::uint8_t slave) {
  co_return from_register<SkuType>(co_await link.read_holding_register(slave, v1::kSkuType));
}

asio::awaitable<SerialPortCfg> get_serialport_cfg(Link& link, std::uint8_t slave) {
  RDZ_TRACE(kApiTarget, "get_serialport_cfg");
  const std::uint16_t code = co_await link.read_holding_register(slave, v1::kBaudrate);
  const std::uint16_t id = co_await link.read_holding_register(slave, v1::kSlaveId);
  SerialPortCfg cfg;
  cfg.baudrate = from_register<Baudrate>(code);
  // Only the low byte of the slave-id register is kept: a word of 0x0102 gives id 2.
  cfg.slave_id = static_cast<std::uint8_t>(id & 0xFF);
  co_return cfg;
}

asio::awaitable<Baudrate> get_serialport_baudrate(Link& link, std::uint8_t slave) {
  co_return from_register<Baudrate>(co_await link.read_holding_register(slave, v1::kBaudrate));
}

asio::awaitable<std::uint16_t> get_voltage(Link& link, std::uint8_t slave) {
  RDZ_INFO(kApiTarget, "get_voltage");
  // The read error is caught and held instead of propagating, so the Err line can be written
  // before the same error is thrown again.
  std::optional<Error> failed;
  std::uint16_t value = 0;
  try {
    value = co_await link.read_input_register(slave, v1::kGetVoltage);
  } catch (const Error& e) {
    failed = e;
  }
  // The outcome is logged before it is acted on, failures included.
  if (failed) {
    RDZ_INFO(kApiTarget, "get_voltage: Err({})", failed->chain());
    throw *failed;
  }
  // Reached only on success; a failed read was thrown above after its own log line.
  RDZ_INFO(kApiTarget, "get_voltage: Ok({})", value);
  co_return value;
}

}  // namespace rdz::orvex::ops
