#pragma once
// The one place where native failures become Python exceptions.
#include <Python.h>

#include <exception>
#include <type_traits>
#include <string>

#include "base/error.hpp"
#include "base/thread_exit.hpp"

namespace rdz::py {

// Thrown when a Python exception is already set on this thread.
struct PythonError : std::exception {
  const char* what() const noexcept override { return "Python exception set"; }
};

// The binding layer's panic exception: a BaseException subclass, so a plain
// `except Exception` never swallows a broken invariant. In no module's __all__.
// Made at import by make_exception_types() (bridge.hpp); 0, or -1 with the
// error set. Idempotent.
int make_panic_exception_type();
PyObject* panic_exception_type();  // the type made at import

// How a broken invariant reaches Python: its exception type and the text put
// before the message. The binding layer and the asyncio bridge differ only here.
struct PanicStyle {
  PyObject* (*type)();
  const char* prefix;
};

// Sets the Python error that matches `e`: a Python error already set stays;
// rdz::Error (its chain) and std::system_error (an I/O failure) become
// RuntimeError; rdz::InvalidValue ValueError; bad_alloc MemoryError;
// anything else is a panic of `panic`,
// "unknown error" when it says nothing.
void set_error_from(const std::exception_ptr& e, const PanicStyle& panic) noexcept;

// The same for the in-flight C++ exception, with the binding layer's panic.
void set_error_from_current_exception() noexcept;

// Runs a Python entry body: C++ exceptions become Python errors, never terminate.
// Not noexcept: a thread-exit unwind passes through to the interpreter's frames.
template <class F>
auto guard(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    rethrow_thread_exit();
    set_error_from_current_exception();
    if constexpr (std::is_same_v<decltype(body()), int>) return -1;
    else return nullptr;
  }
}

// Sets RuntimeError `text`, with the pending Python error (if any) as its cause.
void set_runtime_error_with_cause(const std::string& text);

[[noreturn]] void throw_python_error();  // after a C API call failed (error set)
inline PyObject* check(PyObject* o) {
  if (o == nullptr) throw_python_error();
  return o;
}

}  // namespace rdz::py
