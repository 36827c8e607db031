// The module's entry point: start-up runs once per process.
#include <Python.h>

#include "python/bridge.hpp"
#include "base/log_targets.hpp"
#include "base/version.hpp"
#include "python/callbacks.hpp"
#include "python/errors.hpp"
#include "python/logging_bridge.hpp"
#include "python/message_parser.hpp"
#include "python/module_tree.hpp"
#include "python/shutdown.hpp"
#include "python/wendle/hooks.hpp"
#include "base/log.hpp"
#include "proto/prototypes.hpp"

namespace {

constexpr const char* kTarget = rdz::log::kPyModTarget;

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "ra_duvuvi_zaz", "", 0, nullptr,
                            nullptr, nullptr, nullptr, nullptr};
PyObject* g_module = nullptr;  // filled once start-up succeeded; kept for the process

int add_child(PyObject* top, const char* name, const rdz::py::ModuleContents* contents) {
  // Short names: children are attributes, not entries of sys.modules.
  PyObject* child = PyModule_New(name);
  if (child == nullptr) return -1;
  if (contents != nullptr && rdz::py::fill_module(child, *contents) != 0) {
    Py_DECREF(child);
    return -1;
  }
  return rdz::py::add_object(top, name, child);
}

void register_top_module(PyObject* m) {
  using namespace rdz::py;
  install_logging_bridge();
  RDZ_INFO(kTarget, "ra_duvuvi_zaz version: {}", rdz::base::version());
  if (install_exit_hook() != 0) throw PythonError();
  install_bridge();
  install_callback_hooks();
  install_wendle_hooks();
  install_parser_feed();
  // Before any thread of ours: no decoded frame asks protobuf for a prototype.
  rdz::proto::schema_prototypes();
  if (fill_module(m, top_module_contents) != 0) throw PythonError();
  struct Child {
    const char* name;
    const char* shown;
    const ModuleContents* contents;
  };
  for (const Child& c : {Child{"ble", "BLE", &ble_module_contents},
                         Child{"wendle", "wendle", &wendle_module_contents},
                         Child{"pasko", "pasko", &pasko_module_contents},
                         Child{"armband", "armband", nullptr},
                         Child{"orvex", "orvex", &orvex_module_contents}}) {
    RDZ_TRACE(kTarget, "Registering child module {}", c.shown);
    if (add_child(m, c.name, c.contents) != 0) throw PythonError();
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_ra_duvuvi_zaz() {
  // Our threads take the lock through the main interpreter's thread states:
  // start-up in a sub-interpreter would wait for a lock its own thread holds.
#if PY_VERSION_HEX >= 0x03090000
  PyInterpreterState* here = PyInterpreterState_Get();
#else
  PyInterpreterState* here = _PyInterpreterState_Get();
#endif
  if (here != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "ra_duvuvi_zaz can be imported only in the main interpreter, not in a sub-interpreter");
    return nullptr;
  }
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "ra_duvuvi_zaz is built for CPython 3.8 or older and may be initialized "
                    "only once per interpreter process");
    return nullptr;
  }
  // Every exception type we raise, before anything can fail: a failure of
  // start-up may itself be a panic.
  if (rdz::py::make_exception_types() != 0) return nullptr;
  PyObject* m = PyModule_Create(&g_module_def);
  if (m == nullptr) return nullptr;
  PyObject* ok = rdz::py::guard([&]() -> PyObject* {
    register_top_module(m);
    return m;
  });
  if (ok == nullptr) {
    Py_DECREF(m);
    return nullptr;
  }
  Py_INCREF(m);
  g_module = m;
  return m;
}
