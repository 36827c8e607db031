// parse_eeg_data, calculate_fft_data, apply_impendance_filter, and
// clear_imp_eeg_buffers of the lead-off state.
#include <cstddef>

#include "base/thread_exit.hpp"
#include "data_handler/afe_handler.hpp"
#include "data_handler/fft.hpp"
#include "data_handler/filter_banks.hpp"
#include "python/binder.hpp"
#include "python/catalogue.hpp"
#include "python/enum_map.hpp"
#include "python/gil.hpp"
#include "python/signal/samples.hpp"
#include "wendle/enums.hpp"
#include "wendle/leadoff.hpp"

namespace rdz::py {

namespace dh = rdz::data_handler;
namespace wd = rdz::wendle;

namespace {

// Shorter transforms keep the interpreter lock: taking it back can wait a
// whole switch interval for another thread, far longer than they run.
constexpr std::size_t kGilFreeFftSamples = 4096;

PyObject* parse_eeg_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"parse_eeg_data", nullptr, {"data", "gain"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    // data takes a bytes-like object; gain is mapped from its enum into the native gain value used
    // for scaling.
    const BytesArg data = arg<BytesArg>(a[0], "data");
    const auto gain = arg<wd::EegSignalGain>(a[1], "gain");
    // The whole buffer is parsed at once; its length decides how many samples come back.
    const std::vector<double> values = dh::parse_afe_eeg_data(
        {reinterpret_cast<const std::uint8_t*>(data.data.data()), data.data.size()}, wd::value_of(gain));
    return signal::samples_to_list(values);
  });
}

PyObject* calculate_fft_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"calculate_fft_data", nullptr, {"data", "fs"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    signal::WorkArray data;
    // Samples are read into the work array before any release of the interpreter lock, since
    // reading touches Python objects.
    signal::read_samples(a[0], "data", *data);
    const double fs = arg<double>(a[1], "fs");
    const auto compute = [&] { return dh::calculate_fft_data(*data, fs); };
    // For example, 1000 samples run with the lock held, while 4096 or more run with it released.
    const dh::Spectrum s = data->size() < kGilFreeFftSamples ? compute() : without_gil(compute);
    PyObject* freqs = signal::samples_to_list(s.frequencies);
    PyObject* amps;
    try {
      // If the amplitudes fail to convert, the frequency list is released before the error passes
      // on.
      amps = signal::samples_to_list(s.amplitudes);
    } catch (...) {
      rethrow_thread_exit();
      Py_DECREF(freqs);
      throw;
    }
    // If the tuple cannot be made, both lists are released before raising.
    PyObject* out = PyTuple_New(2);
    if (out == nullptr) {
      Py_DECREF(freqs);
      Py_DECREF(amps);
      throw_python_error();
    }
    // PyTuple_SET_ITEM takes over each list reference, so nothing is released here.
    PyTuple_SET_ITEM(out, 0, freqs);
    PyTuple_SET_ITEM(out, 1, amps);
    return out;
  });
}

PyObject* apply_impendance_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"apply_impendance_filter", nullptr, {"data", "channel"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    // Every item is converted before the bank is locked: a conversion may
    // run Python code.
    signal::WorkArray data;
    signal::read_samples(a[0], "data", *data);
    // Converted after the samples, so a bad channel type is reported only once data has read
    // cleanly.
    const auto channel = arg<std::uint64_t>(a[1], "channel");
    // A channel equal to the channel count is already out of range; the message names the valid
    // range.
    if (channel >= dh::kFilterBankChannels) {
      PyErr_Format(PyExc_IndexError, "Invalid channel: %llu (the filter banks have channels 0 to %zu)",
                   static_cast<unsigned long long>(channel), dh::kFilterBankChannels - 1);
      throw PythonError();
    }
    // The bank lock is held with the interpreter lock: no holder of a bank
    // lock ever waits for the interpreter lock.
    dh::apply_impedance_filter_in_place(*data, channel);
    // The filtered samples come back as a new list; the caller's sequence is left as it was.
    return signal::samples_to_list(*data);
  });
}

PyObject* clear_imp_eeg_buffers(PyObject*, PyObject*) {
  return guard([] {
    wd::clear_imp_eeg_buffers();
    // Returns None after the lead-off state's impedance EEG buffers are cleared.
    return none();
  });
}

}  // namespace

// Each definition pairs the Python name with its text signature; the ones with parameters take
// fast-call arguments with keywords.
const FunctionDef fn_wendle_parse_eeg_data = function("parse_eeg_data", "(data, gain)", &parse_eeg_data);
const FunctionDef fn_wendle_calculate_fft_data =
    function("calculate_fft_data", "(data, fs)", &calculate_fft_data);
const FunctionDef fn_wendle_apply_impendance_filter =
    function("apply_impendance_filter", "(data, channel)", &apply_impendance_filter);
const FunctionDef fn_wendle_clear_imp_eeg_buffers =
    function("clear_imp_eeg_buffers", "()", &clear_imp_eeg_buffers);

}  // namespace rdz::py
