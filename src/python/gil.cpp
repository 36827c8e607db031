#include "python/gil.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "python/py_ref.hpp"
#include "python/shutdown.hpp"

namespace rdz::py {

namespace {

// Threads that passed the exit check and do not hold the lock yet.
std::atomic<int> g_taking{0};

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool holds_gil() noexcept {
  PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
  return mine != nullptr && PyThreadState_GetUnchecked() == mine;
#else
  return mine != nullptr && _PyThreadState_UncheckedGet() == mine;
#endif
}

// Counts this thread in as taking the lock, unless exit has begun. Seen from
// the exit hook, a thread either keeps off or is counted (sequential
// consistency on both sides).
bool enter_taking() noexcept {
  g_taking.fetch_add(1);
  if (interpreter_exiting() || interpreter_finalizing()) {
    g_taking.fetch_sub(1);
    return false;
  }
  return true;
}

void leave_taking() noexcept { g_taking.fetch_sub(1); }

// A child has only the thread that forked, and it held the lock: nobody there
// is taking it, whatever the parent's threads were doing.
const int g_child_takers = pthread_atfork(nullptr, nullptr, [] { g_taking.store(0); });

}  // namespace

void park_thread() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to threads that still run
  for (;;) pause();
}

NativeGil::NativeGil() {
  if (!Py_IsInitialized() || !enter_taking()) return;
  state_ = PyGILState_Ensure();
  leave_taking();
  held_ = true;
  apply_pending_releases();
}

NativeGil::~NativeGil() {
  if (!held_) return;
  // Only a thread-exit unwind started by the lock taken back inside Python
  // code (finalisation began) gets here without the lock.
  if (!holds_gil()) park_thread();
  PyGILState_Release(state_);
}

void* suspend_gil() noexcept {
  if (!Py_IsInitialized() || PyGILState_Check() == 0) return nullptr;
  return PyEval_SaveThread();
}

void resume_gil(void* token) noexcept {
  if (token == nullptr) return;
  if (enter_taking()) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(token));
    leave_taking();
  } else if (on_exit_thread()) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(token));
  } else {
    park_thread();
  }
}

void make_thread_state() {
  if (!Py_IsInitialized() || !enter_taking()) return;
  PyGILState_Ensure();
  leave_taking();
  PyEval_SaveThread();
}

void wait_for_lock_takers(std::chrono::steady_clock::time_point deadline) noexcept {
  while (g_taking.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace rdz::py
