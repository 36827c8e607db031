#pragma once
// The ways native code crosses the interpreter lock.
//
// NativeGil: a native thread takes the lock, unless interpreter exit has begun
// (after the exit hook nobody may take it; the process would abort).
// without_gil(): Python-thread code lets the lock go around native work that
// may wait on a native mutex, and takes it back on every path.
//
// Once exit has begun, a thread other than the one running it never takes the
// lock again: one that must have it to go on (a resume, a callable's Python
// code losing the lock under it) parks until the process ends, as CPython
// itself does with such threads from 3.14 on. Before that, 3.11 ends them with
// pthread_exit, which aborts a process that has a noexcept frame on the way.
#include <Python.h>

#include <chrono>
#include <utility>

namespace rdz::py {

class NativeGil {
 public:
  // Takes the lock (and applies the releases queued for its next holder)
  // unless exit has begun; test the result before touching Python.
  NativeGil();
  // Lets the lock go. When the thread lost it meanwhile (exit began while a
  // callable ran: the thread is being unwound), parks instead.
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
// Once exit has begun, parks instead (unless this thread runs the exit).
void resume_gil(void* token) noexcept;

// A worker thread's first step: makes its thread state, kept for the thread's
// life, and lets the lock go again. Nothing once exit has begun.
void make_thread_state();

// Exit hook, lock released, after interpreter_exiting() turned true: waits
// (until `deadline` at most) for the threads that were already taking the
// lock to hold it; every later one sees the exit and keeps off.
void wait_for_lock_takers(std::chrono::steady_clock::time_point deadline) noexcept;

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread() noexcept;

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
