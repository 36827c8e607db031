#pragma once
// The two ways native code crosses the interpreter lock.
//
// NativeGil: a native thread takes the lock, unless interpreter exit has begun
// (after the exit hook nobody may take it; the process would abort).
// without_gil(): Python-thread code lets the lock go around native work that
// may wait on a native mutex, and takes it back on every path.
#include <Python.h>

#include <utility>

namespace rdz::py {

class NativeGil {
 public:
  // Takes the lock (and applies the releases queued for its next holder)
  // unless exit has begun; test the result before touching Python.
  NativeGil();
  ~NativeGil();
  NativeGil(const NativeGil&) = delete;
  NativeGil& operator=(const NativeGil&) = delete;
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// Runs `fn()` with the interpreter lock released; the caller holds it. `fn`
// must not touch Python objects. Its result or exception is passed on.
template <class F>
decltype(auto) without_gil(F&& fn) {
  struct Restore {
    PyThreadState* state;
    ~Restore() { PyEval_RestoreThread(state); }
  } restore{PyEval_SaveThread()};
  return std::forward<F>(fn)();
}

}  // namespace rdz::py
