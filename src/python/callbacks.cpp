/*
 * Implements the callback slots and the module functions that fill them: each setter binds one
 * `func` argument and stores a new reference to it in one of four slots that last for the whole
 * process. Message responses reach Python through a native hook that only queues them on a lane,
 * one queue per device; when the queued call runs, it reads the slot and calls the callable with
 * two str arguments. The adapters build Python arguments from native values and hand them to
 * call_with_pair, which consumes both. Failing to build a str, int, float, list or tuple clears
 * the Python error and throws Panic; a ScanResult failure is returned as nullptr with its
 * exception set.
 */
#include "python/callbacks.hpp"

#include <utility>

#include "python/binder.hpp"
#include "python/ble/records.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/shutdown.hpp"
#include "python/text.hpp"
#include "base/callback_hook.hpp"
#include "base/error.hpp"
#include "base/thread_exit.hpp"
#include "runtime/lane.hpp"

namespace rdz::py {

// Taking the new reference before locking keeps the lock's span down to the pointer swap; `obj`
// cannot be null here, since Py_INCREF does not accept null.
void CallbackSlot::set(PyObject* obj) {
  Py_INCREF(obj);
  PyObject* old;
  {
    std::lock_guard lk(m_);
    old = std::exchange(obj_, obj);
  }
  // Outside the lock: freeing the old callable may run any Python code,
  // a setter of this slot included.
  Py_XDECREF(old);
}

// The old reference is released outside the lock, as in set(); clearing an empty slot swaps null
// for null, and Py_XDECREF ignores it.
void CallbackSlot::clear() {
  PyObject* old;
  {
    std::lock_guard lk(m_);
    old = std::exchange(obj_, nullptr);
  }
  Py_XDECREF(old);
}

// Only the pointer is read under the slot lock, so no interpreter lock is needed; the answer can
// be stale by the time the caller acts on it, which is why call() checks get()'s result again.
bool CallbackSlot::has() const {
  std::lock_guard lk(m_);
  return obj_ != nullptr;
}

// The reference is taken under the slot lock, so a concurrent set() or clear() cannot free the
// object between reading the pointer and incrementing it.
PyObject* CallbackSlot::get() const {
  std::lock_guard lk(m_);
  Py_XINCREF(obj_);
  return obj_;
}

namespace callback_detail {

namespace {
std::string repr_text(PyObject* o) { return printable_repr(o, "<unrepresentable>"); }
}  // namespace

// PyErr_Fetch hands over the pending exception's three references, which are released below.
// Normalizing turns a lazily stored value into an exception instance; if the fetch gave no
// traceback, the one attached to that instance is used instead.
std::string take_error_debug() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // With nothing pending, the text reports all three parts as None.
  if (t == nullptr) return "PyErr { type: None, value: None, traceback: None }";
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb == nullptr && v != nullptr) tb = PyException_GetTraceback(v);
  std::string text = "PyErr { type: " + repr_text(t) + ", value: " + (v ? repr_text(v) : "None") +
                     ", traceback: " + (tb ? "Some(" + repr_text(tb) + ")" : std::string("None")) + " }";
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  PyErr_Clear();
  return text;
}

}  // namespace callback_detail

namespace {

// Leaked on purpose: slots live until the process ends.
CallbackSlot& leaked_slot() { return *new CallbackSlot; }

// Clearing first leaves no Python exception pending while the Panic unwinds; callers release what
// they hold before calling this.
[[noreturn]] void fatal(const char* what) {
  PyErr_Clear();
  throw Panic(what);
}

PyObject* new_str(const std::string& s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (o == nullptr) fatal("Failed to create a Python str");
  return o;
}

// Any uint8_t fits a Python int, so only an allocation failure yields null.
PyObject* new_int(std::uint8_t n) {
  PyObject* o = PyLong_FromUnsignedLong(n);
  if (o == nullptr) fatal("Failed to create a Python int");
  return o;
}

// Steals both arguments.
PyObject* call_with_pair(PyObject* fn, PyObject* a, PyObject* b) {
  // On failure both arguments are released before throwing, so the steal holds on every path.
  PyObject* args = PyTuple_New(2);
  if (args == nullptr) {
    Py_DECREF(a);
    Py_DECREF(b);
    fatal("Failed to create the argument tuple");
  }
  PyTuple_SET_ITEM(args, 0, a);
  PyTuple_SET_ITEM(args, 1, b);
  // The result, or nullptr with the callable's exception set, goes back unchanged; the tuple's
  // release also releases a and b.
  PyObject* r = PyObject_Call(fn, args, nullptr);
  Py_DECREF(args);
  return r;
}

// The slot accessor is a template argument, so one body serves all four setters. Any object is
// stored, callable or not; a non-callable fails only when a call is attempted.
template <CallbackSlot& (*Slot)()>
PyObject* setter(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    Params p{name, nullptr, {"func"}, 1};
    auto bound = bind<1>(p, args, nargs, kwnames);
    AnyObject func = arg<AnyObject>(bound[0], "func");
    Slot().set(func.obj);
    return none();
  });
}

PyObject* set_msg_resp_callback(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return setter<msg_resp_callback_slot>("set_msg_resp_callback", a, n, kw);
}
PyObject* set_eeg_data_callback(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return setter<eeg_data_callback_slot>("set_eeg_data_callback", a, n, kw);
}
PyObject* set_imu_data_callback(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return setter<imu_data_callback_slot>("set_imu_data_callback", a, n, kw);
}
PyObject* set_imp_data_callback(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return setter<imp_data_callback_slot>("set_imp_data_callback", a, n, kw);
}

}  // namespace

// Made as the library loads: a slot made on first use, by a worker, would
// leave its static's guard held in a child forked meanwhile.
namespace {
CallbackSlot& g_msg_resp = leaked_slot();
CallbackSlot& g_imp_data = leaked_slot();
CallbackSlot& g_eeg_data = leaked_slot();
CallbackSlot& g_imu_data = leaked_slot();
// The message dispatch only queues: the callable runs here, never on a worker.
runtime::Lane& g_msg_resp_lane = runtime::Lane::create("msg-resp");

// The callable is read from the slot when the call runs, not when it is queued.
// Each device waits in a queue of its own: one device's flood drops only its
// own calls.
void post_msg_resp_callback(std::string device_id, std::string message) {
  // A separate copy is needed because the lambda capture moves device_id out, and the order in
  // which post's arguments are evaluated is unspecified.
  const std::string key = device_id;
  g_msg_resp_lane.post(key, [id = std::move(device_id), msg = std::move(message)]() mutable {
    run_msg_resp_callback(std::move(id), std::move(msg));
  });
}
}  // namespace

// Each accessor returns a static created at load time, so every caller sees the same slot.
CallbackSlot& msg_resp_callback_slot() { return g_msg_resp; }
CallbackSlot& imp_data_callback_slot() { return g_imp_data; }
CallbackSlot& eeg_data_callback_slot() { return g_eeg_data; }
CallbackSlot& imu_data_callback_slot() { return g_imu_data; }

bool has_msg_resp_callback() { return msg_resp_callback_slot().has(); }
bool has_imp_data_callback() { return imp_data_callback_slot().has(); }

// If building `msg` throws, `id` is released here, because call_with_pair, which would take it, is
// never reached.
void run_msg_resp_callback(std::string device_id, std::string message) {
  msg_resp_callback_slot().call([&](PyObject* fn) {
    PyObject* id = new_str(device_id);
    PyObject* msg;
    try {
      msg = new_str(message);
    } catch (...) {
      rethrow_thread_exit();
      Py_DECREF(id);
      throw;
    }
    return call_with_pair(fn, id, msg);
  });
}

void clear_imp_data_callback() { imp_data_callback_slot().clear(); }

// Registers the presence check and the poster with the native hook, so hooked messages are queued
// on the lane rather than calling Python on the reporting thread.
void install_callback_hooks() {
  base::msg_resp_hook().install(&has_msg_resp_callback, &post_msg_resp_callback);
}

// Despite the name, the list holds floats: {0.5f, 1.0f} with number 3 calls fn(3, [0.5, 1.0]), and
// an empty span gives an empty list.
PyObject* call_with_int_list(PyObject* fn, std::uint8_t number, std::span<const float> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) fatal("Failed to create a Python list");
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (f == nullptr) {
      // Releasing the list frees the floats already stored; slots not yet filled are null, and
      // list deallocation skips them.
      Py_DECREF(list);
      fatal("Failed to create a Python float");
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  PyObject* n = PyLong_FromUnsignedLong(number);
  if (n == nullptr) {
    Py_DECREF(list);
    fatal("Failed to create a Python int");
  }
  return call_with_pair(fn, n, list);
}

PyObject* call_with_str_scan_result(PyObject* fn, std::string text, rdz::ble::ScanResult result) {
  PyObject* s = new_str(text);
  PyObject* r;
  try {
    r = create_ScanResult_object(std::move(result));
  } catch (const PythonError&) {
    Py_DECREF(s);
    return nullptr;  // the caller sees the exception
  } catch (...) {
    rethrow_thread_exit();
    Py_DECREF(s);
    throw;
  }
  return call_with_pair(fn, s, r);
}

PyObject* call_with_str_int(PyObject* fn, std::string text, std::uint8_t number) {
  PyObject* s = new_str(text);
  PyObject* n;
  try {
    n = new_int(number);
  } catch (...) {
    rethrow_thread_exit();
    Py_DECREF(s);
    throw;
  }
  return call_with_pair(fn, s, n);
}

const FunctionDef fn_set_msg_resp_callback = function("set_msg_resp_callback", "(func)", &set_msg_resp_callback);
const FunctionDef fn_set_eeg_data_callback = function("set_eeg_data_callback", "(func)", &set_eeg_data_callback);
const FunctionDef fn_set_imu_data_callback = function("set_imu_data_callback", "(func)", &set_imu_data_callback);
const FunctionDef fn_set_imp_data_callback = function("set_imp_data_callback", "(func)", &set_imp_data_callback);

}  // namespace rdz::py
