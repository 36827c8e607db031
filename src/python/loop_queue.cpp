#include "python/loop_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include "base/thread_exit.hpp"
#include "python/asyncio_names.hpp"
#include "python/gil.hpp"

namespace rdz::py::bridge_detail {

namespace {

struct Registry {
  std::mutex m;
  std::unordered_map<PyObject*, std::weak_ptr<LoopQueue>> loops;
};
Registry& registry() {
  static auto* r = new Registry;  // leaked on purpose
  return *r;
}

void deliver(Call& call) {
  PyObject* future = call.future.get();
  int c = future_cancelled(future);
  if (c != 0) {
    if (c < 0) print_error();
    return;
  }
  PyObject* result = call.outcome();
  const AsyncioNames& n = asyncio_names();
  PyObject* r;
  if (result != nullptr) {
    r = PyObject_CallMethodObjArgs(future, n.set_result, result, nullptr);
    Py_DECREF(result);
  } else {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    r = v ? PyObject_CallMethodObjArgs(future, n.set_exception, v, nullptr) : nullptr;
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
  }
  if (r == nullptr) print_error();
  Py_XDECREF(r);
}

// A delivery that was due: its future was not cancelled before it finished.
bool any_due(const std::vector<std::shared_ptr<Call>>& calls) {
  return std::any_of(calls.begin(), calls.end(),
                     [](const auto& c) { return !c->cancelled(); });
}

// What the drain callable holds: the queue weakly when woken by
// call_soon_threadsafe; strongly when the loop's reader keeps it (the loop
// then owns the queue until it drops the reader, on close or at exit).
struct DrainRef {
  std::weak_ptr<LoopQueue> weak;
  std::shared_ptr<LoopQueue> strong;
};

PyObject* drain(PyObject* self, PyObject*) {
  apply_pending_releases();
  auto* ref = static_cast<DrainRef*>(PyCapsule_GetPointer(self, nullptr));
  std::shared_ptr<LoopQueue> q = ref == nullptr ? nullptr : ref->strong ? ref->strong : ref->weak.lock();
  if (!q) Py_RETURN_NONE;
  if (q->wake_fd >= 0) {
    // Reset before taking the items: a push after the swap writes again.
    std::uint64_t count;
    while (::read(q->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  std::vector<std::shared_ptr<Call>> items;
  {
    std::lock_guard lk(q->m);
    items.swap(q->items);
  }
  for (auto& call : items) deliver(*call);
  items.clear();
  apply_pending_releases();
  Py_RETURN_NONE;
}

PyMethodDef g_drain_def{"_rdz_drain", &drain, METH_NOARGS, nullptr};

void drop_capsule(PyObject* capsule) {
  auto* ref = static_cast<DrainRef*>(PyCapsule_GetPointer(capsule, nullptr));
  if (ref == nullptr) return;
  if (auto q = ref->strong) {
    // The loop dropped its reader (closed): completions still to come have
    // nobody to go to. Dropping them here also ends the queue, which they hold.
    std::vector<std::shared_ptr<Call>> dropped;
    std::lock_guard lk(q->m);
    q->closed = true;
    dropped.swap(q->items);
  }
  delete ref;
}

PyObject* new_drain(DrainRef* ref) {
  PyObject* capsule = PyCapsule_New(ref, nullptr, &drop_capsule);
  if (capsule == nullptr) {
    delete ref;
    throw PythonError();
  }
  PyObject* fn = PyCFunction_New(&g_drain_def, capsule);
  Py_DECREF(capsule);
  return check(fn);
}

// Watches the queue's eventfd from the loop; false when the loop cannot.
bool watch_wake_fd(PyObject* loop, const std::shared_ptr<LoopQueue>& q) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  q->wake_fd = fd;
  auto* ref = new DrainRef{{}, q};
  PyRef reader = PyRef::steal(new_drain(ref));
  PyRef pyfd = PyRef::steal(check(PyLong_FromLong(fd)));
  PyObject* r =
      PyObject_CallMethodObjArgs(loop, asyncio_names().add_reader, pyfd.get(), reader.get(), nullptr);
  if (r != nullptr) {
    Py_DECREF(r);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) &&
      !PyErr_ExceptionMatches(PyExc_AttributeError))
    throw PythonError();
  PyErr_Clear();
  // The reader never served: letting it go must not close the queue, which
  // goes on with call_soon_threadsafe.
  ref->strong.reset();
  q->wake_fd = -1;
  ::close(fd);
  return false;
}

std::shared_ptr<LoopQueue> make_queue(PyObject* loop) {
  auto q = std::make_shared<LoopQueue>();
  q->key = loop;
  if (watch_wake_fd(loop, q)) return q;
  q->call_soon_threadsafe =
      PyRef::steal(check(PyObject_GetAttr(loop, asyncio_names().call_soon_threadsafe)));
  q->drain = PyRef::steal(new_drain(new DrainRef{q, {}}));
  return q;
}

// A closed queue belongs to a loop that dropped its reader (closed or gone);
// a new loop may even have been allocated at the old one's address.
bool is_live(const std::shared_ptr<LoopQueue>& q) {
  if (!q) return false;
  std::lock_guard lk(q->m);
  return !q->closed;
}

// Sends the completions of a loop to it; the queue was empty before.
void schedule(LoopQueue& q) {
  NativeGil gil;
  if (!gil) return;  // exiting: the future stays pending and nothing is freed
  PyObject* r = PyObject_CallFunctionObjArgs(q.call_soon_threadsafe.get(), q.drain.get(), nullptr);
  if (r != nullptr) {
    Py_DECREF(r);
    return;
  }
  // The loop is closed (or refuses work): drop what waited for it so that
  // later completions try again, and say so if a delivery was due.
  std::vector<std::shared_ptr<Call>> dropped;
  {
    std::lock_guard lk(q.m);
    dropped.swap(q.items);
  }
  if (any_due(dropped)) print_error();
  else PyErr_Clear();
}

void wake(LoopQueue& q) {
  const std::uint64_t one = 1;
  while (::write(q.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

LoopQueue::~LoopQueue() {
  if (wake_fd >= 0) ::close(wake_fd);
  Registry& r = registry();
  std::lock_guard lk(r.m);
  auto it = r.loops.find(key);
  if (it != r.loops.end() && it->second.expired()) r.loops.erase(it);
}

// The strong references taken under the registry lock are declared before it,
// so they are dropped after it is let go: a worker may drop its own reference
// meanwhile, and the last one runs ~LoopQueue, which takes that lock.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
  Registry& r = registry();
  std::shared_ptr<LoopQueue> known;
  {
    std::lock_guard lk(r.m);
    auto it = r.loops.find(loop);
    if (it != r.loops.end()) known = it->second.lock();
    if (is_live(known)) return known;
  }
  // Built without the registry lock: building runs Python code, which may let
  // another thread in, and that thread may want the registry too.
  auto fresh = make_queue(loop);
  std::shared_ptr<LoopQueue> existing;
  {
    std::lock_guard lk(r.m);
    auto& slot = r.loops[loop];
    existing = slot.lock();
    if (is_live(existing)) return existing;
    slot = fresh;
  }
  return fresh;
}

void push(std::shared_ptr<Call> call, bool defer_wake) noexcept {
  const asio::any_io_executor strand = call->strand;
  std::shared_ptr<LoopQueue> q = call->queue;
  bool was_empty;
  bool closed = false;
  try {
    std::lock_guard lk(q->m);
    closed = q->closed;
    was_empty = q->items.empty();
    if (!closed) q->items.push_back(std::move(call));
  } catch (...) {
    rethrow_thread_exit();
    return;  // out of memory: the future stays pending
  }
  if (closed) {
    // Said as call_soon_threadsafe says it; the future stays pending.
    NativeGil gil;
    if (!gil) return;
    PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
    print_error();
    return;
  }
  if (!was_empty) return;
  if (q->wake_fd < 0) {
    schedule(*q);
    return;
  }
  if (defer_wake) {
    try {
      asio::defer(strand, [q] { wake(*q); });
      return;
    } catch (...) {
      rethrow_thread_exit();
    }
  }
  wake(*q);
}

}  // namespace rdz::py::bridge_detail
