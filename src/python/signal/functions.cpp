// get_bytes, apply_downsampling, set_env_noise_filter_cfg, remove_env_noise.
#include <optional>

#include "data_handler/afe_handler.hpp"
#include "data_handler/downsampling.hpp"
#include "data_handler/filter_banks.hpp"
#include "python/binder.hpp"
#include "python/catalogue.hpp"
#include "python/enum_map.hpp"
#include "python/gil.hpp"
#include "python/signal/samples.hpp"
#include "wendle/leadoff.hpp"

namespace rdz::py {

namespace dh = rdz::data_handler;

namespace {

PyObject* get_bytes(PyObject*, PyObject*) {
  return guard([] { return to_python(dh::get_bytes()); });
}

PyObject* apply_downsampling(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"apply_downsampling", nullptr, {"data", "window_size", "operation"}, 3};
    const auto a = bind<3>(params, args, nargs, kwnames);
    signal::WorkArray data;
    signal::read_samples(a[0], "data", *data);
    const auto window = arg<std::uint64_t>(a[1], "window_size");
    const auto op = arg<dh::DownsamplingOperations>(a[2], "operation");
    const std::vector<double> out = dh::apply_downsampling(*data, window, op);
    return signal::samples_to_list(out);
  });
}

PyObject* set_env_noise_filter_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"set_env_noise_filter_cfg", nullptr, {"noise_type", "fs"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    const auto noise = arg<dh::NoiseTypes>(a[0], "noise_type");
    const double fs = arg<double>(a[1], "fs");
    // The lead-off and bank mutexes may be held by runtime workers. The
    // lead-off check's result length follows the rate with its filters.
    without_gil([&] { wendle::set_env_noise_filter_cfg(noise, fs); });
    return none();
  });
}

// The channel an exact int names, if it names one; reading it runs no Python
// code and raises nothing.
std::optional<std::uint64_t> plain_channel(PyObject* obj) {
  if (!PyLong_CheckExact(obj)) return std::nullopt;
  const unsigned long long channel = PyLong_AsUnsignedLongLong(obj);
  if (channel == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (channel >= dh::kFilterBankChannels) return std::nullopt;
  return channel;
}

std::uint64_t channel_arg(PyObject* obj) {
  const auto channel = arg<std::uint64_t>(obj, "channel");
  if (channel >= dh::kFilterBankChannels) {
    PyErr_Format(PyExc_IndexError, "Invalid channel: %llu (the filter banks have channels 0 to %zu)",
                 static_cast<unsigned long long>(channel), dh::kFilterBankChannels - 1);
    throw PythonError();
  }
  return channel;
}

// Filters `in` with the channel's notch records into a new list, in one pass,
// under the bank locks with the interpreter lock held: creating floats and
// reading exact floats run no Python code, and no holder of a bank lock ever
// waits for the interpreter lock, so waiting here for a bank lock cannot
// deadlock. Any failure inside leaves the records unchanged (the delay lines
// are stored last).
template <class In>
PyObject* remove_env_noise_to_list(const In& in, std::uint64_t channel) {
  return signal::build_list(in.size(), [&](auto&& put) {
    dh::with_notch_records(channel, [&](dh::BandStopFilter& first, dh::BandStopFilter* second) {
      if (second != nullptr) dh::run_bandstop_pair(first, *second, in, put);
      else first.run(in, put);
    });
  });
}

PyObject* remove_env_noise(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"remove_env_noise", nullptr, {"data", "channel"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    // `data` is converted before `channel`, so its errors come first. Plain
    // floats need no conversion: they are read under the bank lock as they
    // stand, once the channel is known good without running Python code.
    if (signal::is_list_or_tuple(a[0])) {
      if (const auto channel = plain_channel(a[1])) {
        try {
          return remove_env_noise_to_list(signal::PlainFloats(a[0]), *channel);
        } catch (const signal::NotPlainFloats&) {
          // Items that need a conversion: read them all first, below.
        }
      }
    }
    // Every item is converted before any lock is taken: a conversion may run
    // Python code, which must never happen under a bank lock.
    signal::WorkArray data;
    signal::read_samples(a[0], "data", *data);
    const auto channel = channel_arg(a[1]);
    return remove_env_noise_to_list(std::span<const double>(*data), channel);
  });
}

}  // namespace

const FunctionDef fn_get_bytes = function("get_bytes", "()", &get_bytes);
const FunctionDef fn_apply_downsampling =
    function("apply_downsampling", "(data, window_size, operation)", &apply_downsampling);
const FunctionDef fn_set_env_noise_filter_cfg =
    function("set_env_noise_filter_cfg", "(noise_type, fs)", &set_env_noise_filter_cfg);
const FunctionDef fn_remove_env_noise = function("remove_env_noise", "(data, channel)", &remove_env_noise);

}  // namespace rdz::py
