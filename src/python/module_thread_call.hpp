#pragma once
// Python code that one of the module's own threads runs: a callback, a
// `logging` handler fed a worker's record, a Bluetooth LE callable.
//
// A process forked inside such code has that thread only, and the loop the
// thread would go back to stayed in the parent. So the child ends when the
// code ends, as a program ends: its atexit functions run (the module's exit
// hook among them, which leaves the parent's pools alone there), its
// standard streams are flushed, and it exits with the code of the SystemExit
// that ended the code (also when that one was being handled as another
// exception was raised), else 0. Another exception first takes the path it
// takes in the parent (logged or dropped). The interpreter is not torn down:
// that would run native destructors that may wait on what the parent's
// threads held at the fork.
#include <Python.h>
#include <sys/types.h>

#include <utility>

namespace rdz::py {

// The first step of each of the module's threads.
void mark_module_thread() noexcept;

class ModuleThreadCall {
 public:
  // Just before the Python code runs, on any thread.
  ModuleThreadCall() noexcept;

  // Interpreter lock held, right after the code returned, its exception (if
  // any) still set. True in a child forked meanwhile on a module thread: a
  // SystemExit is then taken out of the exception and its code kept. False
  // elsewhere, and nothing changes.
  bool forked_inside();
  // After the caller handled any exception left: ends the child.
  [[noreturn]] void end_child() const;

 private:
  pid_t pid_;  // 0 on a thread that is not the module's
  int status_ = 0;
};

// Interpreter lock held: runs `call()`, which returns a new reference or
// nullptr with an exception set, and releases the result. A pending exception
// goes to `on_error()`, which clears it. In a child forked inside the call,
// the child ends here. True when the call returned a result.
template <class Call, class OnError>
bool call_python(Call&& call, OnError&& on_error) {
  ModuleThreadCall run;
  PyObject* r = std::forward<Call>(call)();
  const bool forked = run.forked_inside();
  if (r != nullptr)
    Py_DECREF(r);
  else if (PyErr_Occurred() != nullptr)  // a child's SystemExit is taken already
    on_error();
  if (forked) run.end_child();
  return r != nullptr;
}

}  // namespace rdz::py
