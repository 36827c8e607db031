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

// Lets the interpreter lock go when this thread holds it: the token to give
// back to resume_gil(), nullptr when there was nothing to let go.
void* suspend_gil() noexcept;
// Takes the lock back for a token of suspend_gil(); nullptr does nothing.
void resume_gil(void* token) noexcept;

// Runs `fn()` with the interpreter lock released. `fn` must not touch Python
// objects. Its result or exception is passed on, the lock taken back first.
template <class F>
decltype(auto) without_gil(F&& fn) {
  struct Resume {
    void* token;
    ~Resume() { resume_gil(token); }
  } resume{suspend_gil()};
  return std::forward<F>(fn)();
}

}  // namespace rdz::py
