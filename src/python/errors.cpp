/*
 * Native failures become Python exceptions here: the panic type is made once at import,
 * set_error_from rethrows a caught exception into an ordered catch chain, and a pending Python
 * error can become the cause of a new RuntimeError.
 */
#include "python/errors.hpp"

#include <new>
#include <string>
#include <system_error>

namespace rdz::py {

namespace {
PyObject* g_panic_type = nullptr;  // leaked on purpose: it lives as long as the process
}  // namespace

int make_panic_exception_type() {
  // A second call keeps the first type and reports success.
  if (g_panic_type != nullptr) return 0;
  g_panic_type = PyErr_NewExceptionWithDoc("ra_duvuvi_zaz.PanicException",
                                           "A broken invariant inside the native code.",
                                           PyExc_BaseException, nullptr);
  return g_panic_type != nullptr ? 0 : -1;
}

PyObject* panic_exception_type() { return g_panic_type; }

void set_runtime_error_with_cause(const std::string& text) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes value an exception instance, as PyException_SetCause needs; with nothing
  // pending value stays null and the RuntimeError gets no cause.
  PyErr_NormalizeException(&type, &value, &tb);
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  if (value != nullptr) {
    PyObject *otype, *ovalue, *otb;
    PyErr_Fetch(&otype, &ovalue, &otb);
    PyErr_NormalizeException(&otype, &ovalue, &otb);
    PyException_SetCause(ovalue, value);  // steals value
    PyErr_Restore(otype, ovalue, otb);
  }
  // value now belongs to the new exception as its cause; only the old type and traceback are
  // released here.
  Py_XDECREF(type);
  Py_XDECREF(tb);
}

void throw_python_error() {
  // PythonError must always travel with a set error, or a caller would return failure with no
  // exception.
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  throw PythonError();
}

void set_error_from(const std::exception_ptr& e, const PanicStyle& panic) noexcept {
  auto raise_panic = [&](const std::string& message) {
    // With prefix "" and an empty message, the text is "unknown error".
    const std::string text = std::string(panic.prefix) + (message.empty() ? "unknown error" : message);
    PyObject* type = panic.type();
    // Unmade only when start-up forgot it: still an error, never a null type.
    PyErr_SetString(type != nullptr ? type : PyExc_SystemError, text.c_str());
  };
  try {
    // The catch order sorts it: system_error and bad_alloc precede std::exception, which would
    // otherwise turn them into panics.
    std::rethrow_exception(e);
  } catch (const PythonError&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const rdz::Panic& p) {
    raise_panic(p.message());
  } catch (const rdz::Error& err) {
    PyErr_SetString(PyExc_RuntimeError, err.chain().c_str());
  } catch (const rdz::InvalidValue& err) {
    PyErr_SetString(PyExc_ValueError, err.message().c_str());
  } catch (const std::system_error& err) {
    PyErr_SetString(PyExc_RuntimeError, err.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& err) {
    raise_panic(err.what());
  } catch (...) {
    raise_panic("");
  }
}

void set_error_from_current_exception() noexcept {
  set_error_from(std::current_exception(), PanicStyle{&panic_exception_type, ""});
}

}  // namespace rdz::py
