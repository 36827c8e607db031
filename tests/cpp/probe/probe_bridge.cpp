// Probe operations for the asyncio bridge (sleep, value, raise, fatal, hold
// the mutex, ...) and drivers that call the callback slots from worker threads.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/callbacks.hpp"
#include "python/catalogue.hpp"
#include "python/module_tree.hpp"
#include "runtime/async_mutex.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace rdz::probe {

namespace {

using namespace rdz::py;
using asio::awaitable;
using asio::use_awaitable;

// Operations whose frames are alive: cancellation tests check it drops to 0.
std::atomic<std::int64_t> g_live{0};
// Non-copyable, so each Live in a coroutine frame adds exactly one to g_live and takes exactly one
// away when that frame is destroyed.
struct Live {
  Live() { g_live.fetch_add(1); }
  ~Live() { g_live.fetch_sub(1); }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
};

AsyncMutex& probe_mutex() {
  // Allocated once and never deleted, so the mutex stays valid at exit.
  static auto* m = new AsyncMutex;
  return *m;
}
// Guards grant_log, which hold_op fills and take_grant_log swaps out.
std::mutex g_log_m;
std::vector<std::int64_t>& grant_log() {
  // Allocated once and never deleted, like the probe mutex.
  static auto* v = new std::vector<std::int64_t>;
  return *v;
}

awaitable<void> sleep_for(double seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
  co_await t.async_wait(use_awaitable);
}

awaitable<std::int64_t> value_op(std::int64_t v) { co_return v; }
awaitable<void> noop_op() { co_return; }
awaitable<void> sleep_op(double seconds) {
  // Held across the sleep, so a cancelled sleep still lowers the count when its frame is
  // destroyed.
  Live live;
  co_await sleep_for(seconds);
}
awaitable<std::int64_t> sleep_value_op(double seconds, std::int64_t v) {
  Live live;
  co_await sleep_for(seconds);
  co_return v;
}
awaitable<void> raise_op(std::string message, std::optional<std::string> cause) {
  // With a cause, the inner Error(*cause) is nested inside the Error carrying message.
  if (cause) throw Error(message, Error(*cause));
  throw Error(message);
  // The co_return makes this a coroutine, so the throw surfaces when the op is awaited rather than
  // when it is called.
  co_return;
}
awaitable<void> fatal_op(std::string message) {
  throw Panic(message);
  co_return;
}
awaitable<void> throw_std_op(std::string message) {
  throw std::logic_error(message);
  co_return;
}
// Throws the named kind of native failure.
[[noreturn]] void throw_kind(const std::string& kind, const std::string& message) {
  if (kind == "error") throw Error(message);
  if (kind == "panic") throw Panic(message);
  // Carries the io_error code along with the message.
  if (kind == "system_error") throw std::system_error(std::make_error_code(std::errc::io_error), message);
  if (kind == "logic") throw std::logic_error(message);
  throw 42;  // not an exception type at all
}
awaitable<void> throw_kind_op(std::string kind, std::string message) {
  throw_kind(kind, message);
  co_return;
}
// Waits with the ticket reserved at call time, records its index once granted, then keeps the
// guard for the whole sleep so later holders stay queued until this frame ends.
awaitable<std::int64_t> hold_op(AsyncMutex::Ticket ticket, std::int64_t index, double seconds) {
  Live live;
  AsyncMutex::Guard g = co_await probe_mutex().lock(std::move(ticket));
  {
    // The lock covers only the push, so take_grant_log can swap the log out at any time.
    std::lock_guard lk(g_log_m);
    grant_log().push_back(index);
  }
  co_await sleep_for(seconds);
  co_return index;
}

// Runs `count` calls of `body` spread over `tasks` tasks on the worker pool;
// resolves when all have run.
template <class Body>
awaitable<void> fan_out(std::int64_t count, std::int64_t tasks, Body body) {
  // The done timer never expires on its own; cancelling it is the completion signal, and left
  // counts the tasks still running.
  Live live;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto left = std::make_shared<std::atomic<std::int64_t>>(tasks);
  for (std::int64_t t = 0; t < tasks; ++t) {
    // Spreads the remainder over the first tasks: count 10 with 3 tasks gives 4, 3, 3.
    std::int64_t n = count / tasks + (t < count % tasks ? 1 : 0);
    // Each posted task gets its own copy of body, n, ex, done and left; mutable lets a body with
    // state be called repeatedly.
    asio::post(runtime::executor(), [=]() mutable {
      for (std::int64_t i = 0; i < n; ++i) body();
      // fetch_sub returns the previous value, so 1 means this was the last task; the cancel is
      // posted to the coroutine's executor, not run on the worker.
      if (left->fetch_sub(1) == 1) asio::post(ex, [done] { done->cancel(); });
    });
  }
  std::error_code ec;
  co_await done->async_wait(asio::redirect_error(use_awaitable, ec));
  // operation_aborted with no task left means the last task finished; an abort with tasks still
  // running, or any other code, is an interruption.
  if (ec != asio::error::operation_aborted || left->load() != 0) throw Error("fan-out interrupted");
}

#define PROBE_NOARGS(Name, ...)                        \
  PyObject* Name(PyObject*, PyObject*) {               \
    return guard([&]() -> PyObject* { __VA_ARGS__ });  \
  }

#define PROBE_FN(Name, Params, ...)                                                         \
  PyObject* Name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return guard([&]() -> PyObject* { __VA_ARGS__ });                                     \
  }

// The macro's second argument is the text signature; the expansion does not use it.
PROBE_FN(op_value, "(v)", {
  auto a = bind<1>(Params{"op_value", nullptr, {"v"}, 1}, args, nargs, kwnames);
  return spawn(value_op(arg<std::int64_t>(a[0], "v")));
})
PROBE_FN(op_noop, "(as_none=False)", {
  auto a = bind<1>(Params{"op_noop", nullptr, {"as_none"}, 0}, args, nargs, kwnames);
  bool as_none = a[0] != nullptr && arg<bool>(a[0], "as_none");
  return spawn(noop_op(), as_none ? Unit::None : Unit::EmptyTuple);
})
PROBE_FN(op_sleep, "(seconds)", {
  auto a = bind<1>(Params{"op_sleep", nullptr, {"seconds"}, 1}, args, nargs, kwnames);
  return spawn(sleep_op(arg<double>(a[0], "seconds")), Unit::EmptyTuple);
})
PROBE_FN(op_sleep_value, "(seconds, v)", {
  auto a = bind<2>(Params{"op_sleep_value", nullptr, {"seconds", "v"}, 2}, args, nargs, kwnames);
  double s = arg<double>(a[0], "seconds");
  return spawn(sleep_value_op(s, arg<std::int64_t>(a[1], "v")));
})
PROBE_FN(op_raise, "(message, cause=None)", {
  auto a = bind<2>(Params{"op_raise", nullptr, {"message", "cause"}, 1}, args, nargs, kwnames);
  std::string m = arg<std::string>(a[0], "message");
  return spawn(raise_op(m, arg<std::optional<std::string>>(a[1], "cause")), Unit::EmptyTuple);
})
PROBE_FN(op_fatal, "(message)", {
  auto a = bind<1>(Params{"op_fatal", nullptr, {"message"}, 1}, args, nargs, kwnames);
  return spawn(fatal_op(arg<std::string>(a[0], "message")), Unit::EmptyTuple);
})
PROBE_FN(op_throw_std, "(message)", {
  auto a = bind<1>(Params{"op_throw_std", nullptr, {"message"}, 1}, args, nargs, kwnames);
  return spawn(throw_std_op(arg<std::string>(a[0], "message")), Unit::EmptyTuple);
})
PROBE_FN(op_throw, "(kind, message)", {
  auto a = bind<2>(Params{"op_throw", nullptr, {"kind", "message"}, 2}, args, nargs, kwnames);
  std::string kind = arg<std::string>(a[0], "kind");
  return spawn(throw_kind_op(kind, arg<std::string>(a[1], "message")), Unit::EmptyTuple);
})
PROBE_FN(throw_now, "(kind, message)", {
  auto a = bind<2>(Params{"throw_now", nullptr, {"kind", "message"}, 2}, args, nargs, kwnames);
  throw_kind(arg<std::string>(a[0], "kind"), arg<std::string>(a[1], "message"));
})
PROBE_NOARGS(op_bad_result, {
  return spawn(value_op(1), [](std::int64_t&) -> PyObject* {
    // The op succeeds, but the result converter sets a Python ValueError and throws PythonError,
    // so the failure arises during conversion of the result.
    PyErr_SetString(PyExc_ValueError, "conversion failed");
    throw PythonError();
  });
})
PROBE_FN(op_hold, "(index, seconds)", {
  auto a = bind<2>(Params{"op_hold", nullptr, {"index", "seconds"}, 2}, args, nargs, kwnames);
  std::int64_t index = arg<std::int64_t>(a[0], "index");
  double seconds = arg<double>(a[1], "seconds");
  // The place is taken at call time: grants follow call order.
  return spawn(hold_op(probe_mutex().reserve(), index, seconds));
})
PROBE_NOARGS(mutex_state, {
  auto& m = probe_mutex();
  return check(Py_BuildValue("(nO)", static_cast<Py_ssize_t>(m.queued_for_test()),
                             m.locked_for_test() ? Py_True : Py_False));
})
PROBE_NOARGS(take_grant_log, {
  std::vector<std::int64_t> log;
  {
    std::lock_guard lk(g_log_m);
    log.swap(grant_log());
  }
  return to_python(log);
})
PROBE_NOARGS(live_ops, {
  return to_python(g_live.load());
})
PROBE_NOARGS(worker_threads, {
  return to_python(runtime::main_runtime().thread_count());
})
PROBE_NOARGS(async_panic, {
  PyObject* t = async_panic_type();
  Py_XINCREF(t);
  return check(t);
})

// Callback drivers.
PROBE_FN(drive_msg_resp, "(count, tasks, device_id, message)", {
  auto a = bind<4>(Params{"drive_msg_resp", nullptr, {"count", "tasks", "device_id", "message"}, 4},
                   args, nargs, kwnames);
  auto count = arg<std::int64_t>(a[0], "count");
  auto tasks = std::max<std::int64_t>(1, arg<std::int64_t>(a[1], "tasks"));
  std::string id = arg<std::string>(a[2], "device_id");
  std::string msg = arg<std::string>(a[3], "message");
  return spawn(fan_out(count, tasks, [id, msg] { run_msg_resp_callback(id, msg); }),
               Unit::EmptyTuple);
})
PROBE_FN(drive_impedance, "(chip, values)", {
  auto a = bind<2>(Params{"drive_impedance", nullptr, {"chip", "values"}, 2}, args, nargs, kwnames);
  auto chip = arg<std::uint8_t>(a[0], "chip");
  std::vector<double> wide = arg<std::vector<double>>(a[1], "values");
  std::vector<float> values(wide.begin(), wide.end());
  auto called = std::make_shared<std::atomic<bool>>(false);
  auto body = [chip, values, called] {
    // The data handler's pattern: presence test, then the call.
    if (!has_imp_data_callback()) return;
    // Runs the function held in the slot with the chip and the values narrowed to float; the
    // outcome says whether it was called.
    auto r = imp_data_callback_slot().call(
        [&](PyObject* fn) { return call_with_int_list(fn, chip, values); });
    // Both Called and Raised mean the Python function actually ran; any other outcome leaves
    // called false.
    called->store(r == CallbackSlot::Outcome::Called || r == CallbackSlot::Outcome::Raised);
  };
  return spawn(
      [](auto b, auto c) -> awaitable<bool> {
        // A single call on a single worker task, then the result reports whether the callback ran.
        co_await fan_out(1, 1, b);
        co_return c->load();
      }(body, called));
})
PROBE_NOARGS(probe_clear_imp_data_callback, {
  clear_imp_data_callback();
  return none();
})
PROBE_NOARGS(slots_held, {
  return check(Py_BuildValue("(OOOO)", has_msg_resp_callback() ? Py_True : Py_False,
                             has_imp_data_callback() ? Py_True : Py_False,
                             eeg_data_callback_slot().has() ? Py_True : Py_False,
                             imu_data_callback_slot().has() ? Py_True : Py_False));
})
PROBE_FN(call_str_int, "(fn, text, number)", {
  auto a = bind<3>(Params{"call_str_int", nullptr, {"fn", "text", "number"}, 3}, args, nargs, kwnames);
  PyObject* fn = arg<AnyObject>(a[0], "fn").obj;
  std::string text = arg<std::string>(a[1], "text");
  return check(call_with_str_int(fn, text, arg<std::uint8_t>(a[2], "number")));
})
PROBE_FN(call_int_list, "(fn, number, values)", {
  auto a = bind<3>(Params{"call_int_list", nullptr, {"fn", "number", "values"}, 3}, args, nargs, kwnames);
  PyObject* fn = arg<AnyObject>(a[0], "fn").obj;
  auto number = arg<std::uint8_t>(a[1], "number");
  std::vector<double> wide = arg<std::vector<double>>(a[2], "values");
  std::vector<float> values(wide.begin(), wide.end());
  return check(call_with_int_list(fn, number, values));
})
PROBE_FN(call_str_scan_result, "(fn, text, id, name, rssi)", {
  auto a = bind<5>(Params{"call_str_scan_result", nullptr, {"fn", "text", "id", "name", "rssi"}, 5},
                   args, nargs, kwnames);
  PyObject* fn = arg<AnyObject>(a[0], "fn").obj;
  std::string text = arg<std::string>(a[1], "text");
  rdz::ble::ScanResult r;
  r.id = arg<std::string>(a[2], "id");
  r.name = arg<std::string>(a[3], "name");
  r.rssi = arg<std::int16_t>(a[4], "rssi");
  return check(call_with_str_scan_result(fn, text, r));
})

PROBE_FN(hold_cancel_signals, "(hold)", {
  auto a = bind<1>(Params{"hold_cancel_signals", nullptr, {"hold"}, 1}, args, nargs, kwnames);
  hold_cancel_signals_for_test(arg<bool>(a[0], "hold"));
  return none();
})

#undef PROBE_FN
#undef PROBE_NOARGS

const FunctionDef f_op_value = function("op_value", "(v)", &op_value);
const FunctionDef f_op_noop = function("op_noop", "(as_none=False)", &op_noop);
const FunctionDef f_op_sleep = function("op_sleep", "(seconds)", &op_sleep);
const FunctionDef f_op_sleep_value = function("op_sleep_value", "(seconds, v)", &op_sleep_value);
const FunctionDef f_op_raise = function("op_raise", "(message, cause=None)", &op_raise);
const FunctionDef f_op_fatal = function("op_fatal", "(message)", &op_fatal);
const FunctionDef f_op_throw_std = function("op_throw_std", "(message)", &op_throw_std);
const FunctionDef f_op_throw = function("op_throw", "(kind, message)", &op_throw);
const FunctionDef f_throw_now = function("throw_now", "(kind, message)", &throw_now);
const FunctionDef f_op_bad_result = function("op_bad_result", "()", &op_bad_result);
const FunctionDef f_op_hold = function("op_hold", "(index, seconds)", &op_hold);
const FunctionDef f_mutex_state = function("mutex_state", "()", &mutex_state);
const FunctionDef f_take_grant_log = function("take_grant_log", "()", &take_grant_log);
const FunctionDef f_live_ops = function("live_ops", "()", &live_ops);
const FunctionDef f_worker_threads = function("worker_threads", "()", &worker_threads);
const FunctionDef f_async_panic = function("async_panic", "()", &async_panic);
const FunctionDef f_drive_msg_resp =
    function("drive_msg_resp", "(count, tasks, device_id, message)", &drive_msg_resp);
const FunctionDef f_drive_impedance = function("drive_impedance", "(chip, values)", &drive_impedance);
// The Python name is clear_imp_data_callback; the native function carries a probe_ prefix.
const FunctionDef f_clear_imp =
    function("clear_imp_data_callback", "()", &probe_clear_imp_data_callback);
const FunctionDef f_slots_held = function("slots_held", "()", &slots_held);
const FunctionDef f_call_str_int = function("call_str_int", "(fn, text, number)", &call_str_int);
const FunctionDef f_call_int_list = function("call_int_list", "(fn, number, values)", &call_int_list);
const FunctionDef f_call_str_scan_result =
    function("call_str_scan_result", "(fn, text, id, name, rssi)", &call_str_scan_result);
const FunctionDef f_hold_cancel_signals = function("hold_cancel_signals", "(hold)", &hold_cancel_signals);

}  // namespace

// The probe's own copies of the four setters come from the shared sources.
extern const rdz::py::ModuleContents bridge_contents;
// No classes: the 24 probe functions of this file, followed by the four callback setters from
// rdz::py.
const rdz::py::ModuleContents bridge_contents{
    {},
    {&f_op_value, &f_op_noop, &f_op_sleep, &f_op_sleep_value, &f_op_raise, &f_op_fatal,
     &f_op_throw_std, &f_op_throw, &f_throw_now, &f_op_bad_result, &f_op_hold, &f_mutex_state, &f_take_grant_log,
     &f_live_ops, &f_worker_threads, &f_async_panic, &f_drive_msg_resp, &f_drive_impedance,
     &f_clear_imp, &f_slots_held, &f_call_str_int, &f_call_int_list, &f_call_str_scan_result,
     &f_hold_cancel_signals, &rdz::py::fn_set_msg_resp_callback, &rdz::py::fn_set_eeg_data_callback,
     &rdz::py::fn_set_imu_data_callback, &rdz::py::fn_set_imp_data_callback}};

}  // namespace rdz::probe
