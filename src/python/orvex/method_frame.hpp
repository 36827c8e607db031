#pragma once
// The one call frame of PyModbusClient's methods. A method is a row: its
// name, its parameter list, the hand operation, its failure text and gate,
// and an optional fixed-text check. The front part binds and converts every
// argument, runs the check and takes the call's place in the link queue
// before it looks up the event loop, so argument errors never need a loop
// and calls reach the hand in call order.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/enum_map.hpp"
#include "python/orvex/modbus_client.hpp"
#include "python/orvex/values.hpp"

namespace rdz::py::hand {

using rdz::orvex::ops::Gate;

// Parameters of "slave_id, finger_id, position": names kept for the process.
Params params_of(const char* method, const char* list);
constexpr std::size_t count_params(const char* list) { return count_signature_params(list); }

// A method with its operation. `Check` is called with the converted
// arguments after `slave_id`, before anything is reserved or spawned.
// `Setting`, when given, is called next, on the calling thread with the
// interpreter lock held (what reads the environment must be), and its result
// is the operation's last argument, one that Python does not pass.
template <class Op, class Check = std::nullptr_t, class Setting = std::nullptr_t>
struct Row {
  const char* name;
  const char* params;
  Op op;
  const char* failure;
  Gate gate;
  Check check{};
  const char* extra_doc = "";
  Setting setting{};
};

namespace detail {

template <const auto& R, class Op>
struct Frame;

template <const auto& R, class T, class... A>
struct Frame<R, asio::awaitable<T> (*)(rdz::orvex::ops::Link&, std::uint8_t, A...)> {
  static constexpr bool kSetting = !std::is_same_v<std::decay_t<decltype(R.setting)>, std::nullptr_t>;
  // The operation's parameters that Python passes: all but the setting.
  static constexpr std::size_t kBound = sizeof...(A) - (kSetting ? 1 : 0);
  template <std::size_t I>
  using Bound = std::decay_t<std::tuple_element_t<I, std::tuple<A...>>>;
  static constexpr std::size_t N = 1 + kBound;
  static_assert(count_params(R.params) == N, "parameter list and operation disagree");

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    static const Params params = params_of(R.name, R.params);
    const auto objs = bind<N>(params, args, nargs, kwnames);
    SharedRef<ModbusClientValue> client = receiver<ModbusClientValue>(cls_PyModbusClient, self);
    const auto slave = arg<std::uint8_t>(objs[0], "slave_id");
    return start(*client, slave, objs, params, std::make_index_sequence<kBound>{});
  }

  template <std::size_t... I>
  static PyObject* start(const ModbusClientValue& client, std::uint8_t slave,
                         const std::array<PyObject*, N>& objs, const Params& params,
                         std::index_sequence<I...>) {
    // Braced initialisation converts left to right: the first bad argument wins.
    std::tuple<Bound<I>...> values{arg<Bound<I>>(objs[I + 1], params.names[I + 1])...};
    if constexpr (!std::is_same_v<std::decay_t<decltype(R.check)>, std::nullptr_t>)
      R.check(std::get<I>(values)...);
    auto setting = [] {
      if constexpr (kSetting) return std::tuple{R.setting()};
      else return std::tuple{};
    }();
    rdz::modbus::SharedModbusCtx ctx = client;
    AsyncMutex::Ticket ticket = ctx.reserve();
    // Calls of one link run on its strand: the lock passes from one to the
    // next, and each reply to the next request, without a thread hop.
    asio::any_io_executor strand = ctx.executor();
    auto op = std::apply(
        [&](auto&&... last) {
          return rdz::orvex::ops::run_op(std::move(ctx), std::move(ticket),
                                         rdz::orvex::ops::OpSpec{R.failure, R.gate}, R.op, slave,
                                         std::move(std::get<I>(values))..., std::move(last)...);
        },
        std::move(setting));
    if constexpr (std::is_void_v<T>) return spawn_on(std::move(strand), std::move(op), Unit::EmptyTuple);
    else return spawn_on(std::move(strand), std::move(op));
  }
};

template <const auto& R>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] { return Frame<R, decltype(R.op)>::call(self, args, nargs, kwnames); });
}

}  // namespace detail

// The method table entry of a row.
template <const auto& R>
PyMethodDef def() {
  return method(R.name, R.params, &detail::entry<R>, METH_FASTCALL | METH_KEYWORDS, R.extra_doc);
}

}  // namespace rdz::py::hand
