#include "python/shutdown.hpp"

#include <Python.h>
#include <pthread.h>

#include "base/process_mutex.hpp"
#include "python/gil.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace rdz::py {

namespace {
std::atomic<bool> g_exiting{false};
thread_local bool t_exit_thread = false;
// Threads taking the lock get it within a switch interval or two.
constexpr std::chrono::milliseconds kTakersWait{250};
base::ProcessMutex g_mutex{base::LockRank::ExitSteps};
// Leaked on purpose: no static destructor runs after the interpreter is gone.
auto* g_steps = new std::vector<std::function<void()>>();

// The exit stays with the process that runs it: a child forked on another
// thread is not exiting, so its calls take the interpreter lock back and its
// records reach `logging`. A child forked on the exiting thread itself goes
// on with that exit, past the exit step, as its parent would.
const int g_child_exiting = pthread_atfork(nullptr, nullptr, [] {
  if (!t_exit_thread) g_exiting.store(false);
});

PyObject* run_exit_hook(PyObject*, PyObject*) {
  t_exit_thread = true;
  g_exiting.store(true);
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(g_mutex);
    steps = *g_steps;
  }
  without_gil([&] {
    wait_for_lock_takers(std::chrono::steady_clock::now() + kTakersWait);
    for (auto& step : steps) step();
  });
  Py_RETURN_NONE;
}

PyMethodDef g_hook_def{"_ra_duvuvi_zaz_exit", &run_exit_hook, METH_NOARGS, nullptr};
}  // namespace

void on_interpreter_exit(std::function<void()> step) {
  std::lock_guard lock(g_mutex);
  g_steps->push_back(std::move(step));
}

bool interpreter_exiting() { return g_exiting.load(); }

bool on_exit_thread() { return t_exit_thread; }

int install_exit_hook() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return -1;
  PyObject* fn = PyCFunction_New(&g_hook_def, nullptr);
  PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  Py_XDECREF(fn);
  Py_DECREF(atexit);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace rdz::py
