// Test-only extension `_rdz_probe`: fake operations and converter probes that
// the Python tests drive. Never installed.
#include <Python.h>

#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/logging_bridge.hpp"
#include "python/module_tree.hpp"
#include "python/shutdown.hpp"

namespace rdz::probe {
extern const rdz::py::ModuleContents binding_contents;
extern const rdz::py::ModuleContents bridge_contents;
extern const rdz::py::ModuleContents logging_contents;
extern const rdz::py::ModuleContents ble_contents;
extern const rdz::py::ModuleContents transports_contents;
}  // namespace rdz::probe

namespace {
// The module's own BLE and hand functions, of the probe's copy of the layer:
// for tests that need its test seams (the bridge's held cancellation signals).
int add_child(PyObject* top, const char* name, const rdz::py::ModuleContents& contents) {
  PyObject* child = PyModule_New(name);
  if (child == nullptr) return -1;
  if (rdz::py::fill_module(child, contents) != 0) {
    Py_DECREF(child);
    return -1;
  }
  return rdz::py::add_object(top, name, child);
}

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_rdz_probe", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__rdz_probe() {
  // The probe's own copies of the exception types, before anything can fail.
  if (rdz::py::make_exception_types() != 0) return nullptr;
  PyObject* m = PyModule_Create(&g_def);
  if (m == nullptr) return nullptr;
  // The probe carries its own copy of the logging facade: bridge it too.
  if (rdz::py::guard([] { rdz::py::install_logging_bridge(); return 0; }) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  if (rdz::py::install_exit_hook() != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  rdz::py::install_bridge();
  if (rdz::py::fill_module(m, rdz::probe::binding_contents) != 0 ||
      rdz::py::fill_module(m, rdz::probe::bridge_contents) != 0 ||
      rdz::py::fill_module(m, rdz::probe::logging_contents) != 0 ||
      rdz::py::fill_module(m, rdz::probe::ble_contents) != 0 ||
      rdz::py::fill_module(m, rdz::probe::transports_contents) != 0 ||
      add_child(m, "ble", rdz::py::ble_module_contents) != 0 || add_child(m, "orvex", rdz::py::orvex_module_contents) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
