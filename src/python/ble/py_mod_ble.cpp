// The `ble` module functions: five operations handed to the BLE io thread and
// seven setters whose bridges call the stored callables.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/central.hpp"
#include "ble/bus.hpp"
#include "ble/core.hpp"
#include "ble/ids.hpp"
#include "python/binder.hpp"
#include "python/ble/records.hpp"
#include "python/bridge.hpp"
#include "python/callbacks.hpp"
#include "python/catalogue.hpp"
#include "base/log.hpp"

namespace rdz::py {

namespace {

// The log target passed to RDZ_ERROR for callback failures.
constexpr std::string_view kTarget = "ra_duvuvi_zaz::python::ble::py_mod_ble";

// The module exports free_string beside its init function.
[[gnu::used]] void (*const keep_free_string)(char*) = &free_string;

// ---- callable slots and their bridges -----------------------------------

// Leaked, and made as the library loads: a slot made on first use, by a
// delivery thread, would leave its static's guard held in a child forked
// meanwhile.
#define RDZ_LEAKED_SLOT(kind) \
  CallbackSlot& g_##kind = *new CallbackSlot; \
  CallbackSlot& kind##_slot() { return g_##kind; }
// Each use defines a global slot reference and an accessor that returns it. The slots are built
// during static initialization, so they exist before any setter or delivery runs.
RDZ_LEAKED_SLOT(adapter_state)
RDZ_LEAKED_SLOT(device_discovered)
RDZ_LEAKED_SLOT(scan_result)
RDZ_LEAKED_SLOT(connection_state)
RDZ_LEAKED_SLOT(received_data)
RDZ_LEAKED_SLOT(battery_level)
RDZ_LEAKED_SLOT(device_info)
#undef RDZ_LEAKED_SLOT

// Steals the items; nullptr items mean building one failed (error set).
PyObject* call_with(PyObject* fn, std::initializer_list<PyObject*> items) {
  // Every item is checked first: a single null means a builder already failed with an error set,
  // so no tuple is built.
  bool ok = true;
  for (PyObject* o : items) ok = ok && o != nullptr;
  PyObject* args = ok ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  if (args == nullptr) {
    // The call owns the items, so on failure each remaining one is released here.
    for (PyObject* o : items) Py_XDECREF(o);
    return nullptr;
  }
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals each item, so releasing the tuple below also releases them.
  for (PyObject* o : items) PyTuple_SET_ITEM(args, i++, o);
  PyObject* r = PyObject_Call(fn, args, nullptr);
  Py_DECREF(args);
  return r;
}

PyObject* str_of(const std::string& s) {
  // Invalid UTF-8 in an id becomes replacement characters instead of a decoding error, so the
  // callback still runs.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Runs `call` (interpreter lock held) with the slot's callable; an exception
// it raises is logged with its debug form and goes no further.
template <class Call>
void deliver(CallbackSlot& slot, Call&& call) {
  try {
    // The second lambda is the slot's error handler; it takes the pending Python error's debug
    // text and logs it.
    slot.call(call, [] {
      std::string text = callback_detail::take_error_debug();
      RDZ_ERROR(kTarget, "Error calling callback: {}", text);
    });
  } catch (const std::exception& e) {
    RDZ_ERROR(kTarget, "Error calling callback: {}", e.what());
  }
}

void install_bridge_of(CallbackSlot& slot) {
  using ble::ScanResult;
  // The core registration is chosen by comparing slot addresses, and a slot matching none
  // registers nothing. Each bridge is captureless and reaches its slot through the accessor, while
  // the inner lambda borrows the values passed in.
  if (&slot == &adapter_state_slot()) {
    ble::core::set_adapter_state_callback([](std::uint8_t state) {
      deliver(adapter_state_slot(), [&](PyObject* fn) { return call_with(fn, {PyLong_FromLong(state)}); });
    });
  } else if (&slot == &device_discovered_slot()) {
    ble::core::set_device_discovered_callback([](ScanResult r) {
      deliver(device_discovered_slot(), [&](PyObject* fn) { return call_with_str_scan_result(fn, r.id, r); });
    });
  } else if (&slot == &scan_result_slot()) {
    ble::core::set_scan_result_callback([](ScanResult r) {
      deliver(scan_result_slot(), [&](PyObject* fn) { return call_with_str_scan_result(fn, r.id, r); });
    });
  } else if (&slot == &connection_state_slot()) {
    ble::core::set_connection_state_callback([](std::string id, ble::ConnectionState s) {
      deliver(connection_state_slot(),
              [&](PyObject* fn) { return call_with_str_int(fn, id, static_cast<std::uint8_t>(s)); });
    });
  } else if (&slot == &received_data_slot()) {
    ble::core::set_received_data_callback([](std::string id, std::vector<std::uint8_t> data) {
      deliver(received_data_slot(), [&](PyObject* fn) {
        return call_with(fn, {str_of(id), PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                                    static_cast<Py_ssize_t>(data.size()))});
      });
    });
  } else if (&slot == &battery_level_slot()) {
    ble::core::set_battery_level_callback([](std::string id, std::uint8_t level) {
      deliver(battery_level_slot(), [&](PyObject* fn) { return call_with_str_int(fn, id, level); });
    });
  } else if (&slot == &device_info_slot()) {
    ble::core::set_device_info_callback([](std::string id, ble::BLEDeviceInfo info) {
      deliver(device_info_slot(), [&](PyObject* fn) -> PyObject* {
        PyObject* obj;
        // A failure to build the record returns null with the error left pending, the same result
        // a failed call gives.
        try {
          obj = create_BLEDeviceInfo_object(info);
        } catch (const PythonError&) {
          return nullptr;
        }
        return call_with(fn, {str_of(id), obj});
      });
    });
  }
}

template <CallbackSlot& (*Slot)()>
PyObject* setter(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // Built on each call because the name differs per setter; its one parameter, func, is
    // required.
    Params p{name, nullptr, {"func"}, 1};
    auto bound = bind<1>(p, args, nargs, kwnames);
    // AnyObject accepts any object, callable or not.
    AnyObject func = arg<AnyObject>(bound[0], "func");
    // The callable is stored before the bridge is registered, so a delivery through the new bridge
    // finds it already set. Each setter call registers the bridge again.
    Slot().set(func.obj);
    install_bridge_of(Slot());
    return none();
  });
}

// Defines set_<kind>_callback with the vectorcall-style signature, passing the Python-visible name
// used in binding errors.
#define RDZ_BLE_SETTER(kind)                                                               \
  PyObject* set_##kind##_callback(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) { \
    return setter<kind##_slot>("set_" #kind "_callback", a, n, kw);                       \
  }
RDZ_BLE_SETTER(adapter_state)
RDZ_BLE_SETTER(device_discovered)
RDZ_BLE_SETTER(scan_result)
RDZ_BLE_SETTER(connection_state)
RDZ_BLE_SETTER(received_data)
RDZ_BLE_SETTER(battery_level)
RDZ_BLE_SETTER(device_info)
#undef RDZ_BLE_SETTER

// ---- operations ---------------------------------------------------------

PyObject* run_on_ble(asio::awaitable<void> op) {
  // The coroutine is handed to the executor of ble::Bus, and what spawn_on returns is what the
  // Python caller receives.
  return spawn_on(ble::Bus::executor(), std::move(op), Unit::EmptyTuple);
}

PyObject* init_adapter(PyObject*, PyObject*) {
  // Takes no arguments, matching the "()" signature below.
  return async_guard([&] { return run_on_ble(ble::init_adapter_task()); });
}

PyObject* stop_scan(PyObject*, PyObject*) {
  return async_guard([&] { return run_on_ble(ble::stop_scan_task()); });
}

PyObject* start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&]() -> PyObject* {
    // Static because the name is fixed; with_uuids is optional, so required is 0.
    static const Params p{"start_scan", nullptr, {"with_uuids"}, 0};
    auto bound = bind<1>(p, args, nargs, kwnames);
    // An omitted or None with_uuids becomes nullopt. Otherwise it must be a non-str sequence of
    // str, with errors tagged "with_uuids".
    auto uuids = arg<std::optional<std::vector<std::string>>>(bound[0], "with_uuids");
    return run_on_ble(ble::start_scan_with_uuids(std::move(uuids)));
  });
}

// Op is chosen at compile time, so connect and disconnect share the binding of one required str
// id.
template <asio::awaitable<void> (*Op)(std::string)>
PyObject* with_id(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&]() -> PyObject* {
    Params p{name, nullptr, {"id"}, 1};
    auto bound = bind<1>(p, args, nargs, kwnames);
    // The id is converted before the operation is created and spawned, so a wrong type raises
    // before any BLE work starts.
    return run_on_ble(Op(arg<std::string>(bound[0], "id")));
  });
}

PyObject* connect(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return with_id<&ble::connect_ble>("connect", a, n, kw);
}
PyObject* disconnect(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return with_id<&ble::disconnect_ble>("disconnect", a, n, kw);
}

}  // namespace

// Each text signature matches the Params its function binds; "(with_uuids=None)" marks the one
// optional parameter.
const FunctionDef fn_ble_init_adapter = function("init_adapter", "()", &init_adapter);
const FunctionDef fn_ble_start_scan = function("start_scan", "(with_uuids=None)", &start_scan);
const FunctionDef fn_ble_stop_scan = function("stop_scan", "()", &stop_scan);
const FunctionDef fn_ble_connect = function("connect", "(id)", &connect);
const FunctionDef fn_ble_disconnect = function("disconnect", "(id)", &disconnect);
const FunctionDef fn_ble_set_adapter_state_callback =
    function("set_adapter_state_callback", "(func)", &set_adapter_state_callback);
const FunctionDef fn_ble_set_device_discovered_callback =
    function("set_device_discovered_callback", "(func)", &set_device_discovered_callback);
const FunctionDef fn_ble_set_scan_result_callback =
    function("set_scan_result_callback", "(func)", &set_scan_result_callback);
const FunctionDef fn_ble_set_connection_state_callback =
    function("set_connection_state_callback", "(func)", &set_connection_state_callback);
const FunctionDef fn_ble_set_received_data_callback =
    function("set_received_data_callback", "(func)", &set_received_data_callback);
const FunctionDef fn_ble_set_battery_level_callback =
    function("set_battery_level_callback", "(func)", &set_battery_level_callback);
const FunctionDef fn_ble_set_device_info_callback =
    function("set_device_info_callback", "(func)", &set_device_info_callback);

}  // namespace rdz::py
