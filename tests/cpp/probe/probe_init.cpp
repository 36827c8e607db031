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
      rdz::py::fill_module(m, rdz::probe::transports_contents) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
