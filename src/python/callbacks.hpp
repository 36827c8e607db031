#pragma once
// Process-wide Python callback slots, and the adapters that call a stored
// callable with native values.
//
// Lock order: the interpreter lock, then a slot's lock, never the reverse. A
// slot's lock is held only to copy or swap the stored reference, so a setter
// and a running data path never wait on each other, and a callable may set
// its own slot while it runs.
#include <Python.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/process_mutex.hpp"
#include "base/thread_exit.hpp"
#include "ble/records.hpp"
#include "python/gil.hpp"
#include "python/module_thread_call.hpp"
#include "python/type_kit.hpp"

namespace rdz::py {

class CallbackSlot {
 public:
  // Interpreter lock held. Stores a new reference to `obj` (any object, None
  // too); the replaced one is released after the slot's lock is dropped.
  void set(PyObject* obj);
  // Interpreter lock held. Empties the slot.
  void clear();
  // Any thread, no interpreter lock needed.
  bool has() const;
  // Interpreter lock held: a new reference to the stored object, or nullptr.
  PyObject* get() const;

  enum class Outcome { Empty, Called, Raised, Exiting };
  // What becomes of a callable's exception by default: nothing.
  struct DropError {
    void operator()() const { PyErr_Clear(); }
  };
  // Any native thread without the interpreter lock: takes it, copies the
  // stored object and calls `adapter(callable)`, which returns the call's
  // result (new reference) or nullptr with the exception set. The result is
  // released; an exception goes to `on_error()`, called with the lock held
  // and the exception set, which clears it. A child forked inside the
  // callable ends here, when it returns (module_thread_call.hpp).
  template <class Adapter, class OnError = DropError>
  Outcome call(Adapter&& adapter, OnError&& on_error = {});

 private:
  mutable base::ProcessMutex m_{base::LockRank::CallbackSlot};
  PyObject* obj_ = nullptr;  // strong reference
};

namespace callback_detail {
using Gil = NativeGil;
// Clears the pending exception, returning its debug form: the type, the value
// and the optional traceback, each by its repr:
// "PyErr { type: <class 'ValueError'>, value: ValueError('x'), traceback: Some(<traceback ...>) }".
std::string take_error_debug();
}  // namespace callback_detail

template <class Adapter, class OnError>
CallbackSlot::Outcome CallbackSlot::call(Adapter&& adapter, OnError&& on_error) {
  if (!has()) return Outcome::Empty;
  callback_detail::Gil gil;
  if (!gil) return Outcome::Exiting;
  PyObject* fn = get();
  if (fn == nullptr) return Outcome::Empty;
  const bool called = call_python(
      [&] {
        PyObject* r;
        try {
          r = adapter(fn);
        } catch (...) {
          rethrow_thread_exit();
          Py_DECREF(fn);
          throw;
        }
        Py_DECREF(fn);
        return r;
      },
      on_error);
  return called ? Outcome::Called : Outcome::Raised;
}

// The four slots of the top module.
CallbackSlot& msg_resp_callback_slot();
CallbackSlot& imp_data_callback_slot();
CallbackSlot& eeg_data_callback_slot();
CallbackSlot& imu_data_callback_slot();

bool has_msg_resp_callback();
bool has_imp_data_callback();
// Any native thread without the interpreter lock (the message-response lane):
// calls the message-response callable with (device_id, message) if one is
// set; its exception is discarded silently.
void run_msg_resp_callback(std::string device_id, std::string message);
// Python thread, interpreter lock held.
void clear_imp_data_callback();

// Connects the native callback hooks (base/callback_hook.hpp) to these slots.
// Module start-up calls it once.
void install_callback_hooks();

// Adapters: interpreter lock held. Return the call's result (new reference)
// or nullptr with its exception set. Failing to build a str, int or list is a
// broken invariant (rdz::Panic); failing to build the ScanResult is returned.
PyObject* call_with_int_list(PyObject* fn, std::uint8_t number, std::span<const float> values);
PyObject* call_with_str_scan_result(PyObject* fn, std::string text, rdz::ble::ScanResult result);
PyObject* call_with_str_int(PyObject* fn, std::string text, std::uint8_t number);

}  // namespace rdz::py
