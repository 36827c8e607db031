/*
 * Caches what the bridge needs from asyncio. The first call imports asyncio, keeps
 * get_running_loop and interns five method names, and later calls return the same set.
 * future_cancelled calls through the cached name, and print_error reports any pending Python
 * error.
 */
#include "python/asyncio_names.hpp"

#include "python/errors.hpp"

namespace rdz::py::bridge_detail {

namespace {
AsyncioNames* g_names = nullptr;  // leaked on purpose
}

const AsyncioNames& asyncio_names() {
  // There is no lock here. The interpreter lock held by callers keeps two first builds from
  // running at once.
  if (g_names != nullptr) return *g_names;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) throw PythonError();
  PyObject* grl = PyObject_GetAttrString(asyncio, "get_running_loop");
  Py_DECREF(asyncio);
  if (grl == nullptr) throw PythonError();
  // A failed intern throws before g_names is assigned, so the next call starts over from the
  // import.
  auto intern = [](const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (o == nullptr) throw PythonError();
    return o;
  };
  g_names = new AsyncioNames{grl,
                             intern("call_soon_threadsafe"),
                             intern("cancelled"),
                             intern("set_result"),
                             intern("set_exception"),
                             intern("add_reader")};
  return *g_names;
}

int future_cancelled(PyObject* future) {
  PyObject* r = PyObject_CallMethodObjArgs(future, asyncio_names().cancelled, nullptr);
  if (r == nullptr) return -1;
  // PyObject_IsTrue returns -1 with an error set when truth testing fails, which gives the
  // header's -1 case.
  int v = PyObject_IsTrue(r);
  Py_DECREF(r);
  return v;
}

void print_error() {
  if (!PyErr_Occurred()) return;
  // The printer would end the process on SystemExit.
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) PyErr_WriteUnraisable(nullptr);
  else PyErr_PrintEx(0);
}

}  // namespace rdz::py::bridge_detail
