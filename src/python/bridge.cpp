#include "python/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "python/shutdown.hpp"
#include "runtime/async_mutex.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace rdz::py {

namespace {

// Everything here is leaked on purpose: workers may still touch it while
// static destructors run.
struct Pending {
  std::mutex m;
  std::vector<PyObject*> objs;
  std::atomic<bool> any{false};
};
Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

// Interned names and cached callables; made with the interpreter lock held.
struct Names {
  PyObject* get_running_loop;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* call_soon_threadsafe;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_reader;
};
Names* g_names = nullptr;

const Names& names() {
  if (g_names != nullptr) return *g_names;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) throw PythonError();
  PyObject* grl = PyObject_GetAttrString(asyncio, "get_running_loop");
  Py_DECREF(asyncio);
  if (grl == nullptr) throw PythonError();
  auto intern = [](const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (o == nullptr) throw PythonError();
    return o;
  };
  g_names = new Names{grl,
                      intern("create_future"),
                      intern("add_done_callback"),
                      intern("call_soon_threadsafe"),
                      intern("cancelled"),
                      intern("set_result"),
                      intern("set_exception"),
                      intern("add_reader")};
  return *g_names;
}

// Takes the interpreter lock from a native thread, unless exit has begun.
class Gil {
 public:
  Gil() {
    if (interpreter_exiting() || !Py_IsInitialized()) return;
    state_ = PyGILState_Ensure();
    held_ = true;
  }
  ~Gil() {
    if (held_) PyGILState_Release(state_);
  }
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// Prints the pending Python error on standard error and clears it.
void print_error() {
  if (!PyErr_Occurred()) return;
  // The printer would end the process on SystemExit.
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) PyErr_WriteUnraisable(nullptr);
  else PyErr_PrintEx(0);
}

// 1 true, 0 false, -1 error set.
int future_cancelled(PyObject* future) {
  PyObject* r = PyObject_CallMethodObjArgs(future, names().cancelled, nullptr);
  if (r == nullptr) return -1;
  int v = PyObject_IsTrue(r);
  Py_DECREF(r);
  return v;
}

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

PyObject* async_panic_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "ra_duvuvi_zaz.AsyncPanic", "A broken invariant inside an asynchronous native task.",
      PyExc_Exception, nullptr);
  return type;
}

void install_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each worker makes its thread state once and keeps it: making one per
    // lock take costs several times the whole call.
    runtime::set_thread_hooks(
        [] {
          if (!Py_IsInitialized() || interpreter_exiting()) return;
          PyGILState_Ensure();
          PyEval_SaveThread();
        },
        // The thread state is left behind: releasing it would need the lock,
        // which the thread joining us may hold, or which nobody may take at exit.
        [] {});
    on_interpreter_exit([] { runtime::shutdown_all(); });
  });
}

namespace bridge_detail {

asio::io_context::executor_type runtime_executor() {
  install_bridge();
  return runtime::executor();
}

// Completions of one event loop. Lives while calls of that loop are in flight.
//
// Workers wake the loop through an eventfd the loop watches (add_reader):
// a write needs no interpreter lock, so a worker never waits for the loop
// thread to let go of it before it can run the link's next exchange. Loops
// without add_reader get call_soon_threadsafe, which takes the lock.
struct LoopQueue {
  PyObject* key = nullptr;  // the loop, for identity only
  PyRef call_soon_threadsafe;
  PyRef drain;
  int wake_fd = -1;  // watched by the loop; -1: use call_soon_threadsafe
  std::mutex m;
  std::vector<std::shared_ptr<Call>> items;
  bool closed = false;  // under m: the loop let go of its reader, nobody drains
  ~LoopQueue();
};

namespace {

struct Registry {
  std::mutex m;
  std::unordered_map<PyObject*, std::weak_ptr<LoopQueue>> loops;
};
Registry& registry() {
  static auto* r = new Registry;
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
  PyObject* r;
  if (result != nullptr) {
    r = PyObject_CallMethodObjArgs(future, names().set_result, result, nullptr);
    Py_DECREF(result);
  } else {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    r = v ? PyObject_CallMethodObjArgs(future, names().set_exception, v, nullptr) : nullptr;
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
  }
  if (r == nullptr) print_error();
  Py_XDECREF(r);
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
  PyRef reader = PyRef::steal(new_drain(new DrainRef{{}, q}));
  PyRef pyfd = PyRef::steal(check(PyLong_FromLong(fd)));
  PyObject* r = PyObject_CallMethodObjArgs(loop, names().add_reader, pyfd.get(), reader.get(), nullptr);
  if (r != nullptr) {
    Py_DECREF(r);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) &&
      !PyErr_ExceptionMatches(PyExc_AttributeError))
    throw PythonError();
  PyErr_Clear();
  q->wake_fd = -1;
  ::close(fd);
  return false;
}

std::shared_ptr<LoopQueue> make_queue(PyObject* loop) {
  auto q = std::make_shared<LoopQueue>();
  q->key = loop;
  if (watch_wake_fd(loop, q)) return q;
  q->call_soon_threadsafe = PyRef::steal(check(PyObject_GetAttr(loop, names().call_soon_threadsafe)));
  q->drain = PyRef::steal(new_drain(new DrainRef{q, {}}));
  return q;
}

// A closed queue belongs to a loop that dropped its reader (closed or gone);
// a new loop may even have been allocated at the old one's address.
std::shared_ptr<LoopQueue> live(const std::weak_ptr<LoopQueue>& w) {
  auto q = w.lock();
  if (!q) return nullptr;
  std::lock_guard lk(q->m);
  return q->closed ? nullptr : q;
}

std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
  Registry& r = registry();
  {
    std::lock_guard lk(r.m);
    auto it = r.loops.find(loop);
    if (it != r.loops.end())
      if (auto q = live(it->second)) return q;
  }
  // Built without the registry lock: building runs Python code, which may let
  // another thread in, and that thread may want the registry too.
  auto fresh = make_queue(loop);
  std::shared_ptr<LoopQueue> existing;
  {
    std::lock_guard lk(r.m);
    auto& slot = r.loops[loop];
    existing = live(slot);
    if (!existing) slot = fresh;
  }
  return existing ? existing : fresh;
}

// Sends the completions of a loop to it; the queue was empty before.
void schedule(LoopQueue& q) {
  Gil gil;
  if (!gil) return;  // exiting: the future stays pending and nothing is freed
  apply_pending_releases();
  PyObject* r = PyObject_CallFunctionObjArgs(q.call_soon_threadsafe.get(), q.drain.get(), nullptr);
  if (r != nullptr) {
    Py_DECREF(r);
    return;
  }
  // The loop is closed (or refuses work): say so, and drop what waited for it
  // so that later completions try again.
  print_error();
  std::vector<std::shared_ptr<Call>> dropped;
  {
    std::lock_guard lk(q.m);
    dropped.swap(q.items);
  }
}

// The done-callback attached to every future: cancels the task.
struct DoneCallback {
  PyObject_HEAD
  std::weak_ptr<Call> call;
};

void cancel_call(const std::shared_ptr<Call>& c) {
  if (c->cancel_sent.exchange(true)) return;
  // The signal belongs to the task's strand: emit it there, and only while
  // the task still runs.
  asio::post(c->strand, [c] {
    if (!c->finished) c->signal.emit(asio::cancellation_type::terminal);
  });
}

PyObject* done_callback_call(PyObject* self, PyObject* args, PyObject*) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) {
    PyErr_SetString(PyExc_TypeError, "expected the future");
    return nullptr;
  }
  int c = future_cancelled(PyTuple_GET_ITEM(args, 0));
  if (c < 0) return nullptr;
  if (c == 1) {
    if (auto call = reinterpret_cast<DoneCallback*>(self)->call.lock()) {
      try {
        cancel_call(call);
      } catch (...) {
        set_error_from_current_exception();
        return nullptr;
      }
    }
  }
  Py_RETURN_NONE;
}

void done_callback_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<DoneCallback*>(self)->call.~weak_ptr<Call>();
  PyObject_Free(self);
  Py_DECREF(type);
}

PyTypeObject* done_callback_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(&done_callback_call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&done_callback_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"ra_duvuvi_zaz._CancelOnDone", sizeof(DoneCallback), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  if (type == nullptr) throw PythonError();
  return type;
}

PyObject* new_done_callback(const std::shared_ptr<Call>& call) {
  PyTypeObject* type = done_callback_type();
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) throw PythonError();
  new (&reinterpret_cast<DoneCallback*>(obj)->call) std::weak_ptr<Call>(call);
  return obj;
}

}  // namespace

LoopQueue::~LoopQueue() {
  if (wake_fd >= 0) ::close(wake_fd);
  Registry& r = registry();
  std::lock_guard lk(r.m);
  auto it = r.loops.find(key);
  if (it != r.loops.end() && it->second.expired()) r.loops.erase(it);
}

void set_error(const std::exception_ptr& e) noexcept {
  auto panic = [](const std::string& msg) {
    std::string text = std::string(kAsyncPanicPrefix) + (msg.empty() ? "unknown error" : msg);
    PyErr_SetString(async_panic_type(), text.c_str());
  };
  try {
    std::rethrow_exception(e);
  } catch (const PythonError&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const Panic& p) {
    panic(p.message());
  } catch (const Error& err) {
    PyErr_SetString(PyExc_RuntimeError, err.chain().c_str());
  } catch (const std::system_error& err) {
    PyErr_SetString(PyExc_RuntimeError, err.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& err) {
    panic(err.what());
  } catch (...) {
    panic("");
  }
}

void prepare(const std::shared_ptr<Call>& call) {
  install_bridge();
  apply_pending_releases();
  const Names& n = names();
  PyRef loop = PyRef::steal(check(PyObject_CallObject(n.get_running_loop, nullptr)));
  PyRef future = PyRef::steal(check(PyObject_CallMethodObjArgs(loop.get(), n.create_future, nullptr)));
  call->queue = queue_for(loop.get());
  PyRef cb = PyRef::steal(new_done_callback(call));
  PyRef r = PyRef::steal(check(PyObject_CallMethodObjArgs(future.get(), n.add_done_callback, cb.get(), nullptr)));
  call->future = std::move(future);
}

void finish(std::shared_ptr<Call> call) noexcept {
  call->finished = true;
  // Taken on every path, so that it never outlives this task.
  const bool handed_over = AsyncMutex::take_handed_over();
  if (interpreter_exiting()) return;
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
    return;  // out of memory: the future stays pending
  }
  if (closed) {
    // Said as call_soon_threadsafe says it; the future stays pending.
    Gil gil;
    if (!gil) return;
    PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
    print_error();
    return;
  }
  if (!was_empty) return;
  if (q->wake_fd >= 0) {
    auto wake = [q] {
      const std::uint64_t one = 1;
      while (::write(q->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    };
    // The task just handed a lock on (a link's next call, queued behind us on
    // the same strand): wake the loop after that call's request went out, not
    // before. Otherwise at once: a deferred handler may wait for another worker.
    if (handed_over) {
      try {
        asio::defer(strand, wake);
        return;
      } catch (...) {
      }
    }
    wake();
    return;
  }
  schedule(*q);
}

PyObject* hand_out(const std::shared_ptr<Call>& call) { return call->future.new_ref(); }

}  // namespace bridge_detail

}  // namespace rdz::py
