// The orvex module functions: init_config, modbus_open, modbus_close and
// list_available_ports.
#include <string>
#include <utility>
#include <vector>

#include "modbus/modbus_ctx.hpp"
#include "orvex/adapters.hpp"
#include "orvex/config.hpp"
#include "orvex/ops/frame.hpp"
#include "orvex/enums.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/enum_map.hpp"
#include "python/environment.hpp"
#include "python/orvex/modbus_client.hpp"
#include "runtime/runtime.hpp"
#include "serial/ports.hpp"
#include "base/log.hpp"
#include "utils/logging_desktop.hpp"

namespace rdz::py {

namespace {

namespace o = rdz::orvex;
using rdz::modbus::ModbusCtx;
using rdz::modbus::SharedModbusCtx;

// This log target is used for this file's open and close failures and for the port trace lines.
// The init message goes to kApiTarget instead.
constexpr const char* kTarget = "ra_duvuvi_zaz::python::orvex::py_mod_orvex";
using rdz::orvex::ops::kApiTarget;

// fw_type is converted before anything else, so an unknown value raises without touching logging
// or the configuration.
PyObject* init_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"init_config", nullptr, {"fw_type"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    const auto fw_type = arg<o::OrvexFirmwareType>(a[0], "fw_type");
    // Installs the console subscriber on the first call only; logs the
    // version line on every call.
    rdz::log::init_desktop_logging(rdz::log::Level::Info, environment::console_colour());
    // This sets the process-wide firmware type. The log line reads it back through fw_type_now(),
    // so it reports the stored value.
    o::Config::set_fw_type(fw_type);
    RDZ_INFO(kApiTarget, "OrvexSDK initialized, fw_type: {}", o::name_of(o::Config::fw_type_now()));
    return none();
  });
}

// The arguments are taken by value because the coroutine runs after modbus_open has returned. On
// failure the error is logged, then rethrown with a prefix: an error chain X becomes "Failed to
// open Modbus context: X".
asio::awaitable<SharedModbusCtx> open_task(std::string port_name, o::Baudrate baudrate, std::uint8_t slave) {
  try {
    // Runs on a worker of the process runtime: the link's stream joins it.
    const asio::any_io_executor executor(rdz::runtime::spawn_executor());
    co_return SharedModbusCtx(ModbusCtx::open_rtu(executor, port_name, o::baud_rate(baudrate), slave));
  } catch (const rdz::Error& e) {
    RDZ_ERROR(kTarget, "Failed to open Modbus: {}", e.chain());
    throw rdz::Error("Failed to open Modbus context: " + e.chain());
  }
}

PyObject* modbus_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"modbus_open", nullptr, {"port_name", "baudrate", "slave_id"}, 3};
    const auto a = bind<3>(params, args, nargs, kwnames);
    auto port_name = arg<std::string>(a[0], "port_name");
    const auto baudrate = arg<o::Baudrate>(a[1], "baudrate");
    const auto slave = arg<std::uint8_t>(a[2], "slave_id");
    // Once open_task succeeds, the lambda moves the context into a new PyModbusClient, which
    // becomes the awaitable's result. If the open fails, no client object is made.
    return spawn(open_task(std::move(port_name), baudrate, slave),
                 [](SharedModbusCtx& ctx) { return new_modbus_client(std::move(ctx)); });
  });
}

// The ticket was reserved by modbus_close. ctx.lock waits until every call queued before it has
// released the link, and only then is the serial stream closed.
asio::awaitable<void> close_task(SharedModbusCtx ctx, AsyncMutex::Ticket ticket) {
  // Waits for the operation holding the link, so no exchange is cut short.
  auto link = co_await ctx.lock(std::move(ticket));
  try {
    co_await link->close_serial();
  } catch (const rdz::Error& e) {
    RDZ_ERROR(kTarget, "Failed to close Modbus: {}", e.chain());
    throw rdz::Error("Failed to close Modbus context: " + e.chain());
  }
}

PyObject* modbus_close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"modbus_close", nullptr, {"client"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    // The lambda ends the borrowed reference to the client object before the queue place is taken.
    // After that only ctx is kept.
    SharedModbusCtx ctx = [&] {
      SharedRef<ModbusClientValue> client = arg_ref<ModbusClientValue>(cls_PyModbusClient, a[0], "client");
      return *client;
    }();
    // The place in the link's queue is taken at call time, like every method.
    auto ticket = ctx.reserve();
    return spawn(close_task(std::move(ctx), std::move(ticket)), Unit::None);
  });
}

// Only ports that is_hand_adapter accepts are kept. Their names are returned as JSON in a bytes
// object, not a str. If no adapter is found, the JSON is built from an empty list.
PyObject* list_available_ports(PyObject*, PyObject*) {
  return guard([&] {
    std::vector<rdz::serial::PortRecord> kept;
    for (auto& port : rdz::serial::list_serial_ports(environment::sysfs_root())) {
      RDZ_TRACE(kTarget, "Checking port: {}", rdz::serial::debug_string(port));
      if (o::is_hand_adapter(port)) kept.push_back(std::move(port));
    }
    const std::string json = rdz::serial::port_names_json(kept);
    // check raises if PyBytes_FromStringAndSize fails instead of returning a null object.
    return check(PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size())));
  });
}

}  // namespace

// These four entries are the module's functions. Each text signature must match the names bound
// inside its function.
const FunctionDef fn_orvex_init_config = function("init_config", "(fw_type)", &init_config);
const FunctionDef fn_orvex_modbus_open = function("modbus_open", "(port_name, baudrate, slave_id)", &modbus_open);
const FunctionDef fn_orvex_modbus_close = function("modbus_close", "(client)", &modbus_close);
const FunctionDef fn_orvex_list_available_ports = function("list_available_ports", "()", &list_available_ports);

}  // namespace rdz::py
