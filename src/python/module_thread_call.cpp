#include "python/module_thread_call.hpp"

#include <unistd.h>

#include <optional>

namespace rdz::py {

namespace {

thread_local bool t_module_thread = false;

// The status a SystemExit asks for, as the interpreter reads it: None is 0,
// an int is itself, any other object is printed to sys.stderr and gives 1.
int exit_status(PyObject* system_exit) {
  PyObject* code = PyObject_GetAttrString(system_exit, "code");
  int status = 1;
  if (code == nullptr) {
    PyErr_Clear();
  } else if (code == Py_None) {
    status = 0;
  } else if (PyLong_Check(code)) {
    status = static_cast<int>(PyLong_AsLong(code));
  } else if (PyObject* err = PySys_GetObject("stderr"); err != nullptr && err != Py_None) {
    if (PyFile_WriteObject(code, err, Py_PRINT_RAW) == 0) PyFile_WriteString("\n", err);
  }
  PyErr_Clear();
  Py_XDECREF(code);
  return status;
}

// The status of the SystemExit that is `exc` or that `exc` was raised while
// handling (a `finally` of the caller's frames that failed in the child).
std::optional<int> system_exit_in(PyObject* exc) {
  Py_XINCREF(exc);
  std::optional<int> status;
  for (int depth = 0; exc != nullptr && depth < 16 && !status; ++depth) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_SystemExit)) status = exit_status(exc);
    PyObject* context = PyException_GetContext(exc);
    Py_DECREF(exc);
    exc = context;
  }
  Py_XDECREF(exc);
  return status;
}

// False when the stream is there and its flush failed.
bool flush_stream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (stream == nullptr || stream == Py_None) return true;
  PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
  Py_XDECREF(r);
  PyErr_Clear();
  return r != nullptr;
}

}  // namespace

void mark_module_thread() noexcept { t_module_thread = true; }

ModuleThreadCall::ModuleThreadCall() noexcept : pid_(t_module_thread ? getpid() : 0) {}

bool ModuleThreadCall::forked_inside() {
  if (pid_ == 0 || getpid() == pid_) return false;
  if (PyErr_Occurred() == nullptr) return true;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (std::optional<int> status = system_exit_in(value)) {
    status_ = *status;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  } else {
    PyErr_Restore(type, value, tb);
  }
  return true;
}

void ModuleThreadCall::end_child() const {
  int status = status_;
  PyErr_Clear();
  if (PyObject* atexit = PyImport_ImportModule("atexit")) {
    Py_XDECREF(PyObject_CallMethod(atexit, "_run_exitfuncs", nullptr));
    Py_DECREF(atexit);
  }
  PyErr_Clear();
  if (!flush_stream("stdout")) status = 120;  // as the interpreter's own exit
  flush_stream("stderr");
  _exit(status);
}

}  // namespace rdz::py
