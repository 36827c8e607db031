// The spawn side of the asyncio bridge: the future and its cancel(), the
// hand-over of a finished task to its loop's queue, the exit step.
#include "python/bridge.hpp"

#include <mutex>
#include <new>
#include <vector>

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
PyTypeObject* g_call_ref_type = nullptr;
// The futures' class and asyncio.Future.cancel: made at the first call, with
// the interpreter lock held; leaked.
PyObject* g_future_type = nullptr;
PyObject* g_base_cancel = nullptr;
PyObject* g_call_attr = nullptr;

// The test seam's held signals. Guarded by the interpreter lock: cancels and
// the seam's setter both run with it held.
bool g_hold = false;
std::vector<std::shared_ptr<bridge_detail::Call>>& held_calls() {
  static auto* held = new std::vector<std::shared_ptr<bridge_detail::Call>>;
  return *held;
}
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

// What a future holds of its call: weakly, so a future kept after its call
// ended keeps nothing native alive.
struct CallRef {
  PyObject_HEAD
  std::weak_ptr<Call> call;
};

void send_cancel_signal(const std::shared_ptr<Call>& c) {
  // The signal belongs to the task's strand: emit it there, and only while
  // the task still runs.
  asio::post(c->strand, [c] {
    if (!c->finished) c->signal.emit(asio::cancellation_type::terminal);
  });
}

// Interpreter lock held.
void cancel_call(const std::shared_ptr<Call>& c) {
  // The record first: the task's turns read it whenever the signal comes.
  if (c->cancel_requested->exchange(true, std::memory_order_acq_rel)) return;
  if (g_hold) {
    held_calls().push_back(c);
    return;
  }
  send_cancel_signal(c);
}

// The futures' cancel(self, *args, **kwargs): asyncio.Future.cancel, then,
// when that cancelled the future, the call's record and signal, before
// anything can see the future cancelled.
PyObject* future_cancel(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* done = PyObject_Call(g_base_cancel, args, kwargs);
  if (done != Py_True) return done;
  PyObject* ref = PyObject_GetAttr(PyTuple_GET_ITEM(args, 0), g_call_attr);
  if (ref == nullptr) {  // a future no call made (the class called directly)
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(done);
      return nullptr;
    }
    PyErr_Clear();
    return done;
  }
  std::shared_ptr<Call> call;
  if (Py_TYPE(ref) == g_call_ref_type) call = reinterpret_cast<CallRef*>(ref)->call.lock();
  Py_DECREF(ref);
  if (call) {
    try {
      cancel_call(call);
    } catch (...) {
      rethrow_thread_exit();
      Py_DECREF(done);
      set_error_from_current_exception();
      return nullptr;
    }
  }
  return done;
}

// class Future(asyncio.Future) with the cancel() above and a slot for the call.
void make_future_type() {
  if (g_future_type != nullptr) return;
  static PyMethodDef cancel_def = {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&future_cancel)),
                                   METH_VARARGS | METH_KEYWORDS,
                                   "Cancels the future and the native call behind it."};
  PyRef asyncio = PyRef::steal(check(PyImport_ImportModule("asyncio")));
  PyRef base = PyRef::steal(check(PyObject_GetAttrString(asyncio.get(), "Future")));
  PyRef base_cancel = PyRef::steal(check(PyObject_GetAttrString(base.get(), "cancel")));
  PyRef attr = PyRef::steal(check(PyUnicode_InternFromString("_ra_duvuvi_zaz_call")));
  PyRef fn = PyRef::steal(check(PyCFunction_New(&cancel_def, nullptr)));
  PyRef method = PyRef::steal(check(PyInstanceMethod_New(fn.get())));
  PyRef ns = PyRef::steal(check(Py_BuildValue("{s:(O),s:O,s:s}", "__slots__", attr.get(), "cancel", method.get(),
                                              "__module__", "ra_duvuvi_zaz")));
  PyRef type = PyRef::steal(
      check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "Future", base.get(), ns.get())));
  g_base_cancel = base_cancel.release();
  g_call_attr = attr.release();
  g_future_type = type.release();
}

void call_ref_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<CallRef*>(self)->call.~weak_ptr<Call>();
  PyObject_Free(self);
  Py_DECREF(type);
}

PyTypeObject* make_call_ref_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&call_ref_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"ra_duvuvi_zaz._CallRef", sizeof(CallRef), 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyObject* new_call_ref(const std::shared_ptr<Call>& call) {
  PyTypeObject* type = g_call_ref_type;
  if (type == nullptr) {  // only when start-up forgot make_exception_types()
    PyErr_SetString(PyExc_SystemError, "ra_duvuvi_zaz: the bridge's types were not made at import");
    throw PythonError();
  }
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) throw PythonError();
  new (&reinterpret_cast<CallRef*>(obj)->call) std::weak_ptr<Call>(call);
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
  make_future_type();
  PyRef kwargs = PyRef::steal(check(Py_BuildValue("{s:O}", "loop", loop.get())));
  PyRef no_args = PyRef::steal(check(PyTuple_New(0)));
  PyRef future = PyRef::steal(check(PyObject_Call(g_future_type, no_args.get(), kwargs.get())));
  call->queue = queue_for(loop.get());
  PyRef ref = PyRef::steal(new_call_ref(call));
  if (PyObject_SetAttr(future.get(), g_call_attr, ref.get()) != 0) throw PythonError();
  call->future = std::move(future);
}

void finish(std::shared_ptr<Call> call) noexcept {
  call->finished = true;
  // Taken on every path, so that it never outlives this task.
  const bool handed_over = AsyncMutex::take_handed_over();
  if (interpreter_exiting()) return;
  // A cancelled future takes no delivery: nothing to queue, and nothing to
  // report when its loop has closed meanwhile.
  if (call->cancelled()) return;
  push(std::move(call), handed_over);
}

PyObject* hand_out(const std::shared_ptr<Call>& call) { return call->future.new_ref(); }

}  // namespace bridge_detail

void hold_cancel_signals_for_test(bool hold) {
  g_hold = hold;
  if (hold) return;
  std::vector<std::shared_ptr<bridge_detail::Call>> held;
  held.swap(held_calls());
  for (const auto& c : held) bridge_detail::send_cancel_signal(c);
}

int make_exception_types() {
  if (make_panic_exception_type() != 0) return -1;
  if (g_async_panic_type == nullptr)
    g_async_panic_type = PyErr_NewExceptionWithDoc(
        "ra_duvuvi_zaz.AsyncPanic", "A broken invariant inside an asynchronous native task.",
        PyExc_Exception, nullptr);
  if (g_async_panic_type == nullptr) return -1;
  if (g_call_ref_type == nullptr) g_call_ref_type = bridge_detail::make_call_ref_type();
  return g_call_ref_type != nullptr ? 0 : -1;
}

}  // namespace rdz::py
