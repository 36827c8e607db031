#pragma once
// The asyncio bridge: the one way native work reaches Python.
//
// spawn() runs an operation on the process-wide runtime and returns a future
// of the caller's running event loop at once. Cancelling the future cancels
// the operation at its next suspension point. Results are converted and
// delivered on the loop's own thread, in batches per loop.
//
// The future's cancel() records the cancel in the call before the future is
// cancelled, and the task runs on a CallExecutor holding that record: a turn
// granted after the caller saw CancelledError is handed on at once, however
// late the cancellation signal reaches the task's strand.
#include <Python.h>

#include <asio.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/thread_exit.hpp"
#include "python/binder.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "runtime/call_executor.hpp"

namespace rdz::py {

// The bridge's panic exception: an Exception subclass, unlike the binding
// layer's. Its text is "native task panicked: " and the message.
PyObject* async_panic_type();
// Makes every exception type the module raises (the binding layer's panic
// and this one) and the futures' done-callback type. Each start-up calls it
// first, before anything can fail: made at first use, a type would be made
// with the failure's error pending, fail, and stay unmade for good. 0, or -1
// with the error set. Idempotent.
int make_exception_types();
inline constexpr const char* kAsyncPanicPrefix = "native task panicked: ";

// Installs the worker thread hooks and the exit step. Idempotent; call it at
// import, before anything builds a runtime (spawn() calls it too).
void install_bridge();

// Throws Error "ra_duvuvi_zaz has shut down: ..." once the exit step ran, or
// "ra_duvuvi_zaz has shut down in this process: ..." in a process forked
// after the runtime started: no lock a parent's thread held at the fork is
// waited on, and nothing is queued that would never run.
void refuse_if_shut_down();

// The frame of every asynchronous entry: guard(), refusing first, before its
// arguments are bound or it changes any state (a request id, a place in a
// queue, a subscription, a setting, a callback slot).
template <class F>
PyObject* async_guard(F&& body) {
  return guard([&]() -> PyObject* {
    refuse_if_shut_down();
    return std::forward<F>(body)();
  });
}

// Test seam: while held, cancellation signals wait here instead of going to
// their tasks (the callers' records are still set at once); letting go sends
// them. Off in the module; the test probe holds it to show a late signal.
// Interpreter lock held.
void hold_cancel_signals_for_test(bool hold);

// What an operation without a value resolves to.
enum class Unit { EmptyTuple, None };

namespace bridge_detail {

struct LoopQueue;

// One call in flight. Owned by the task's completion handler and by the
// delivery queue; the future sees it weakly.
class Call {
 public:
  virtual ~Call() = default;
  // Loop thread, interpreter lock held: a new reference to the result, or
  // nullptr with the exception to deliver set.
  virtual PyObject* outcome() = 0;

  asio::cancellation_signal signal;
  asio::any_io_executor strand;  // a strand: the task's own or the one it shares
  PyRef future;
  std::shared_ptr<LoopQueue> queue;
  bool finished = false;  // on the strand only
  // Set by the future's cancel(), on the loop's thread, before the caller can
  // see the cancel; read by the task's turns (runtime/call_executor.hpp).
  const std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  bool cancelled() const noexcept { return cancel_requested->load(std::memory_order_acquire); }
  std::exception_ptr error;
};

// Sets the Python exception for a failed operation (the bridge's panic type).
void set_error(const std::exception_ptr& e) noexcept;

// Front part: running loop, future. Throws PythonError.
void prepare(const std::shared_ptr<Call>& call);
// Completion handler side: queues the call for delivery on its loop.
void finish(std::shared_ptr<Call> call) noexcept;
// Returns the future (new reference) once the task is spawned.
PyObject* hand_out(const std::shared_ptr<Call>& call);

template <class T, class Conv>
class TypedCall final : public Call {
 public:
  explicit TypedCall(Conv conv) : conv_(std::move(conv)) {}
  PyObject* outcome() override {
    try {
      if (error) std::rethrow_exception(error);
      if constexpr (std::is_void_v<T>) return conv_();
      else return conv_(*value);
    } catch (...) {
      rethrow_thread_exit();
      set_error(std::current_exception());
      return nullptr;
    }
  }
  std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;

 private:
  Conv conv_;
};

template <class T, class Conv>
asio::awaitable<void> run(TypedCall<T, Conv>* call, asio::awaitable<T> op) {
  // The top-level catch: nothing an operation throws reaches the runtime.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      call->value.emplace('\0');
    } else {
      call->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    rethrow_thread_exit();
    call->error = std::current_exception();
  }
}

// The process runtime's executor, for a Python thread holding the lock. The
// process's first call builds the pool (the lock let go meanwhile) with the
// size the environment asks for, read before.
asio::io_context::executor_type runtime_executor();

template <class T, class Conv>
PyObject* spawn_impl(asio::awaitable<T> op, Conv conv, asio::any_io_executor strand) {
  return guard([&]() -> PyObject* {
    auto call = std::make_shared<TypedCall<T, Conv>>(std::move(conv));
    prepare(call);  // no running loop: fails here, before anything starts
    call->strand = strand ? std::move(strand) : asio::make_strand(runtime_executor());
    TypedCall<T, Conv>* raw = call.get();
    asio::co_spawn(runtime::CallExecutor(call->strand, call->cancel_requested), run<T, Conv>(raw, std::move(op)),
                   asio::bind_cancellation_slot(
                       call->signal.slot(),
                       [call](std::exception_ptr) mutable { finish(std::move(call)); }));
    return hand_out(call);
  });
}

}  // namespace bridge_detail

// Spawns `op` and returns a new reference to its future, or nullptr with a
// Python error set (asyncio's RuntimeError when no loop runs in this thread;
// nothing has started then). `conv(T&)` builds the result on the loop thread
// with the interpreter lock held; it may throw like any binding code.
template <class T, class Conv>
PyObject* spawn(asio::awaitable<T> op, Conv conv) {
  return bridge_detail::spawn_impl<T, Conv>(std::move(op), std::move(conv), {});
}

// The same on `strand`, a strand of the runtime that other tasks share (a
// link's): tasks that take turns on one resource then hand over to each other
// on one thread instead of waking another worker per hand-over.
template <class T, class Conv>
PyObject* spawn_on(asio::any_io_executor strand, asio::awaitable<T> op, Conv conv) {
  return bridge_detail::spawn_impl<T, Conv>(std::move(op), std::move(conv), std::move(strand));
}

template <class T>
PyObject* spawn_on(asio::any_io_executor strand, asio::awaitable<T> op) {
  static_assert(!std::is_void_v<T>, "pick Unit::EmptyTuple or Unit::None");
  return spawn_on(std::move(strand), std::move(op), [](T& v) { return to_python(v); });
}

inline PyObject* spawn_on(asio::any_io_executor strand, asio::awaitable<void> op, Unit unit) {
  if (unit == Unit::None) return spawn_on(std::move(strand), std::move(op), [] { return none(); });
  return spawn_on(std::move(strand), std::move(op), [] { return empty_tuple(); });
}

template <class T>
PyObject* spawn(asio::awaitable<T> op) {
  static_assert(!std::is_void_v<T>, "pick Unit::EmptyTuple or Unit::None");
  return spawn(std::move(op), [](T& v) { return to_python(v); });
}

inline PyObject* spawn(asio::awaitable<void> op, Unit unit) {
  if (unit == Unit::None) return spawn(std::move(op), [] { return none(); });
  return spawn(std::move(op), [] { return empty_tuple(); });
}

}  // namespace rdz::py
