// Test-only extension `_rdz_probe_proto`: what needs the protobuf schemas
// (the codec's probes, the parser classes with a MessageStream). It registers
// the same schemas as the module in the one libprotobuf of the process, which
// allows each file once: import it only in a process without ra_duvuvi_zaz
// (tests/python/proto_probe.py runs it in a helper process).
#include <Python.h>

#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/logging_bridge.hpp"
#include "python/module_tree.hpp"
#include "python/shutdown.hpp"

namespace rdz::probe {
extern const rdz::py::ModuleContents proto_contents;
extern const rdz::py::ModuleContents stream_contents;
}  // namespace rdz::probe

namespace {
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_rdz_probe_proto", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__rdz_probe_proto() {
  // The probe's own copies of the exception types, before anything can fail.
  if (rdz::py::make_exception_types() != 0) return nullptr;
  PyObject* m = PyModule_Create(&g_def);
  if (m == nullptr) return nullptr;
  if (rdz::py::guard([] { rdz::py::install_logging_bridge(); return 0; }) != 0 ||
      rdz::py::install_exit_hook() != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  rdz::py::install_bridge();
  if (rdz::py::fill_module(m, rdz::probe::proto_contents) != 0 ||
      rdz::py::fill_module(m, rdz::probe::stream_contents) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
