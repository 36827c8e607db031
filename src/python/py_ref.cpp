#include "python/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/process_mutex.hpp"
#include "python/shutdown.hpp"

namespace rdz::py {

namespace {
// Leaked on purpose: workers may still touch it while static destructors run.
// Made as the library loads: one made on first use, by a worker, would leave
// its static's guard held in a child forked meanwhile.
struct Pending {
  base::ProcessMutex m{base::LockRank::PendingReleases};
  std::vector<PyObject*> objs;
  std::atomic<bool> any{false};
};
Pending& g_pending = *new Pending;
Pending& pending() { return g_pending; }
}  // namespace

void release_reference(PyObject* obj) noexcept {
  if (obj == nullptr || !Py_IsInitialized()) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  if (interpreter_exiting()) return;  // nobody may take the lock any more
  Pending& p = pending();
  std::lock_guard lk(p.m);
  p.objs.push_back(obj);
  p.any.store(true, std::memory_order_release);
}

void apply_pending_releases() noexcept {
  Pending& p = pending();
  if (!p.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objs;
  {
    std::lock_guard lk(p.m);
    objs.swap(p.objs);
    p.any.store(false, std::memory_order_release);
  }
  // A release may run arbitrary finalisers; they must not see a stale error.
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  for (PyObject* o : objs) Py_DECREF(o);
  PyErr_Restore(t, v, tb);
}

}  // namespace rdz::py
