// The cap's configuration over Bluetooth LE: get_ble_device_info,
// get_wifi_config, get_wifi_status, set_ble_device_info and set_wifi_config.
// Arguments are bound before any work, so a refused call takes no request id.
#include <string>
#include <utility>

#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/enum_map.hpp"
#include "wendle/provisioning.hpp"

namespace rdz::py {

namespace {

namespace w = rdz::wendle;

// Each function here converts every argument before building its task, so a conversion error
// raises at once and no task is spawned.
PyObject* get_ble_device_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"get_ble_device_info", nullptr, {"id"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    // The id is converted inline and passed by value into the task.
    return spawn(w::get_ble_device_info_task(arg<std::string>(a[0], "id")));
  });
}

PyObject* get_wifi_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"get_wifi_config", nullptr, {"id"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    return spawn(w::get_wifi_config_task(arg<std::string>(a[0], "id")));
  });
}

PyObject* get_wifi_status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"get_wifi_status", nullptr, {"id"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    return spawn(w::get_wifi_status_task(arg<std::string>(a[0], "id")));
  });
}

PyObject* set_ble_device_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    // All three arguments are required.
    static const Params params{"set_ble_device_info", nullptr, {"id", "model", "sn"}, 3};
    const auto a = bind<3>(params, args, nargs, kwnames);
    // The converted strings are moved into the task, which outlives this call.
    auto id = arg<std::string>(a[0], "id");
    auto model = arg<std::string>(a[1], "model");
    auto sn = arg<std::string>(a[2], "sn");
    return spawn(w::set_ble_device_info_task(std::move(id), std::move(model), std::move(sn)));
  });
}

PyObject* set_wifi_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    // All five arguments are required, and each converts in order, id first.
    static const Params params{"set_wifi_config", nullptr, {"id", "enable", "security", "ssid", "password"}, 5};
    const auto a = bind<5>(params, args, nargs, kwnames);
    auto id = arg<std::string>(a[0], "id");
    const bool enable = arg<bool>(a[1], "enable");
    // security goes through the enum mapping into the native WiFiSecurity value.
    const auto security = arg<w::WiFiSecurity>(a[2], "security");
    auto ssid = arg<std::string>(a[3], "ssid");
    auto password = arg<std::string>(a[4], "password");
    // enable and security are plain values; the three strings are moved.
    return spawn(w::set_wifi_config_task(std::move(id), enable, security, std::move(ssid), std::move(password)));
  });
}

}  // namespace

// The signature strings match the bound parameter names, so keywords and the text signature agree.
const FunctionDef fn_wendle_get_ble_device_info = function("get_ble_device_info", "(id)", &get_ble_device_info);
const FunctionDef fn_wendle_get_wifi_config = function("get_wifi_config", "(id)", &get_wifi_config);
const FunctionDef fn_wendle_get_wifi_status = function("get_wifi_status", "(id)", &get_wifi_status);
const FunctionDef fn_wendle_set_ble_device_info =
    function("set_ble_device_info", "(id, model, sn)", &set_ble_device_info);
const FunctionDef fn_wendle_set_wifi_config =
    function("set_wifi_config", "(id, enable, security, ssid, password)", &set_wifi_config);

}  // namespace rdz::py
