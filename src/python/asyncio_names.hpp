#pragma once
// What the bridge calls on asyncio: interned method names and cached
// callables, built on first use with the interpreter lock held, kept for the
// process.
#include <Python.h>

namespace rdz::py::bridge_detail {

struct AsyncioNames {
  PyObject* get_running_loop;
  PyObject* call_soon_threadsafe;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_reader;
};
// Throws PythonError when asyncio cannot be imported.
const AsyncioNames& asyncio_names();

// future.cancelled(): 1 true, 0 false, -1 error set.
int future_cancelled(PyObject* future);

// Prints the pending Python error on standard error and clears it; a
// SystemExit is reported as unraisable instead of ending the process.
void print_error();

}  // namespace rdz::py::bridge_detail
