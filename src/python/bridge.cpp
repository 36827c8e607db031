// The spawn side of the asyncio bridge: the future and its done-callback,
// the hand-over of a finished task to its loop's queue, the exit step.
#include "python/bridge.hpp"

#include <mutex>
#include <new>

#include "base/error.hpp"
#include "base/thread_exit.hpp"
#include "python/asyncio_names.hpp"
#include "python/environment.hpp"
#include "python/gil.hpp"
#include "python/loop_queue.hpp"
#include "python/module_thread_call.hpp"
#include "python/shutdown.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace rdz::py {

namespace {
// Made at import, leaked on purpose: they live as long as the process.
PyObject* g_async_panic_type = nullptr;
PyTypeObject* g_done_callback_type = nullptr;
}  // namespace

PyObject* async_panic_type() { return g_async_panic_type; }

void install_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each worker makes its thread state once and keeps it: making one per
    // lock take costs several times the whole call.
    runtime::set_thread_hooks(
        [] {
          mark_module_thread();
          make_thread_state();
        },
        // The thread state is left behind: releasing it would need the lock,
        // which the thread joining us may hold, or which nobody may take at exit.
        [] {});
    // A forked child has none of the threads its copy of the runtimes names.
    on_interpreter_exit([] {
      if (!runtime::forked_child()) runtime::shutdown_all();
    });
  });
}

void refuse_if_shut_down() {
  if (interpreter_exiting())
    throw Error("ra_duvuvi_zaz has shut down: the interpreter is exiting, and asynchronous calls "
                "are no longer run");
  runtime::refuse_in_forked_child();
}

namespace bridge_detail {

asio::io_context::executor_type runtime_executor() {
  install_bridge();
  refuse_if_shut_down();
  if (runtime::Runtime* rt = runtime::main_runtime_if_built()) return rt->executor();
  // The first call builds the pool, of the size read here, with the lock
  // held. Its workers take the lock as they start; the build (or, when it
  // fails, the join) must not hold it.
  const std::size_t threads = environment::worker_threads();
  return without_gil([threads] { return runtime::main_runtime(threads).executor(); });
}

namespace {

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
        rethrow_thread_exit();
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

PyTypeObject* make_done_callback_type() {
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(&done_callback_call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&done_callback_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"ra_duvuvi_zaz._CancelOnDone", sizeof(DoneCallback), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyObject* new_done_callback(const std::shared_ptr<Call>& call) {
  PyTypeObject* type = g_done_callback_type;
  if (type == nullptr) {  // only when start-up forgot make_exception_types()
    PyErr_SetString(PyExc_SystemError, "ra_duvuvi_zaz: the bridge's types were not made at import");
    throw PythonError();
  }
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) throw PythonError();
  new (&reinterpret_cast<DoneCallback*>(obj)->call) std::weak_ptr<Call>(call);
  return obj;
}

}  // namespace

void set_error(const std::exception_ptr& e) noexcept {
  set_error_from(e, PanicStyle{&async_panic_type, kAsyncPanicPrefix});
}

// Also refuses the call (Error) once the module shut down: nothing is queued
// then on a runtime that will never run it.
void prepare(const std::shared_ptr<Call>& call) {
  install_bridge();
  refuse_if_shut_down();
  apply_pending_releases();
  const AsyncioNames& n = asyncio_names();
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
  // A cancelled future takes no delivery: nothing to queue, and nothing to
  // report when its loop has closed meanwhile.
  if (call->cancel_sent.load(std::memory_order_acquire)) return;
  push(std::move(call), handed_over);
}

PyObject* hand_out(const std::shared_ptr<Call>& call) { return call->future.new_ref(); }

}  // namespace bridge_detail

int make_exception_types() {
  if (make_panic_exception_type() != 0) return -1;
  if (g_async_panic_type == nullptr)
    g_async_panic_type = PyErr_NewExceptionWithDoc(
        "ra_duvuvi_zaz.AsyncPanic", "A broken invariant inside an asynchronous native task.",
        PyExc_Exception, nullptr);
  if (g_async_panic_type == nullptr) return -1;
  if (g_done_callback_type == nullptr) g_done_callback_type = bridge_detail::make_done_callback_type();
  return g_done_callback_type != nullptr ? 0 : -1;
}

}  // namespace rdz::py
