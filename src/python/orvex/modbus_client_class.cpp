// PyModbusClient: the class itself (constructor, release). Its methods come
// from the hand operations' table, modbus_client_methods().
#include <utility>

#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/gil.hpp"
#include "python/orvex/modbus_client.hpp"

namespace rdz::py {

namespace {

using rdz::modbus::ModbusCtx;
using rdz::modbus::SharedModbusCtx;

// A direct call opens the link on the calling thread: the serial stream is
// registered with the process-wide runtime, built here on first use. The
// interpreter lock is let go meanwhile (the open logs, and may block).
SharedModbusCtx open_link(const std::string& port_name, std::uint32_t baud_rate, std::uint8_t slave) {
  const asio::any_io_executor executor(bridge_detail::runtime_executor());
  try {
    return without_gil(
        [&] { return SharedModbusCtx(ModbusCtx::open_rtu(executor, port_name, baud_rate, slave)); });
  } catch (const rdz::Error& e) {
    throw rdz::Error("Failed to open Modbus context: " + e.chain());
  }
}

PyObject* modbus_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Params params{"__new__", "PyModbusClient", {"port_name", "baudrate", "slave_id"}, 3};
    const auto a = bind<3>(params, args, kwargs);
    const auto port_name = arg<std::string>(a[0], "port_name");
    const auto baud_rate = arg<std::uint32_t>(a[1], "baudrate");
    const auto slave = arg<std::uint8_t>(a[2], "slave_id");
    // A failed allocation drops the handle again, which closes the port.
    return new_instance(type, open_link(port_name, baud_rate, slave));
  });
}

ClassSpec modbus_client_spec() {
  ClassSpec s = spec_for<ModbusClientValue>();
  s.ctor = &modbus_client_new;
  s.methods = modbus_client_methods();
  return s;
}

}  // namespace

PyClass cls_PyModbusClient{"PyModbusClient", "(port_name, baudrate, slave_id)", &modbus_client_spec};

PyObject* new_modbus_client(SharedModbusCtx ctx) { return wrap(cls_PyModbusClient, std::move(ctx)); }

}  // namespace rdz::py
