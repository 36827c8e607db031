// set_eeg_buffer_cfg, set_imu_buffer_cfg, clear_eeg_buffer, clear_imu_buffer,
// get_eeg_buffer, get_imu_buffer: rows are built after the buffers unlock.
#include "base/thread_exit.hpp"
#include "data_handler/afe_handler.hpp"
#include "python/binder.hpp"
#include "python/catalogue.hpp"
#include "wendle/buffers.hpp"

namespace rdz::py {

namespace wd = rdz::wendle;
namespace dh = rdz::data_handler;

namespace {

// Throws on failure, so the catch in rows releases the partly built list.
PyObject* float_or_throw(double v) {
  PyObject* f = PyFloat_FromDouble(v);
  if (f == nullptr) throw_python_error();
  return f;
}

// A list of `n` rows; fill(i, row) sets the items of row i.
template <class RowLen, class Fill>
PyObject* rows(std::size_t n, RowLen&& row_len, Fill&& fill) {
  // The outer list is pre-sized to n; every item is set with PyList_SET_ITEM, which takes over the
  // reference.
  PyObject* out = check(PyList_New(static_cast<Py_ssize_t>(n)));
  try {
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* row = check(PyList_New(static_cast<Py_ssize_t>(row_len(i))));
      // Stored before filling, so a row that throws midway is released with out; unset slots are
      // null, which list deallocation tolerates.
      PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), row);
      fill(i, row);
    }
  } catch (...) {
    // A thread-exit unwind gets its own handling before the list is released and the error
    // rethrown.
    rethrow_thread_exit();
    Py_DECREF(out);
    throw;
  }
  return out;
}

// The blocks lie back to back in t.bytes; ends[i] is where row i stops, so row i spans ends[i-1]
// to ends[i].
PyObject* eeg_rows(const wd::EegTake& t) {
  return rows(
      t.size(),
      [&](std::size_t i) {
        // With ends {a, b}, row 0 spans 0 to a and row 1 spans a to b.
        const std::size_t begin = i == 0 ? 0 : t.ends[i - 1];
        // A full block gives the timestamp plus one value per channel; any other length gives a
        // row of the timestamp alone.
        return t.ends[i] - begin == dh::kAfeBlockSize ? 1 + dh::kAfeChannels : 1;
      },
      [&](std::size_t i, PyObject* row) {
        const std::size_t begin = i == 0 ? 0 : t.ends[i - 1];
        const std::size_t len = t.ends[i] - begin;
        PyList_SET_ITEM(row, 0, float_or_throw(static_cast<double>(t.timestamps[i])));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.bytes.data()) + begin;
        if (len != dh::kAfeBlockSize) {
          // Logs the length error; a block of another size has no channels.
          (void)dh::parse_afe_eeg_data({bytes, len}, t.gain);
          return;
        }
        double values[dh::kAfeChannels];
        dh::decode_afe_eeg_block(bytes, t.gain, values);
        for (std::size_t c = 0; c < dh::kAfeChannels; ++c)
          PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c + 1), float_or_throw(values[c]));
      });
}

// Each IMU row is its timestamp followed by its count values.
PyObject* imu_rows(const std::vector<wd::ImuRow>& t) {
  return rows(
      t.size(), [&](std::size_t i) { return 1u + t[i].count; },
      [&](std::size_t i, PyObject* row) {
        const wd::ImuRow& r = t[i];
        // Whole: every 32-bit timestamp is exact as a Python float.
        PyList_SET_ITEM(row, 0, float_or_throw(static_cast<double>(r.timestamp)));
        for (std::size_t k = 0; k < r.count; ++k)
          PyList_SET_ITEM(row, static_cast<Py_ssize_t>(k + 1), float_or_throw(static_cast<double>(r.values[k])));
      });
}

// The setter is fixed per instantiation and must be noexcept, so only binding and conversion can
// throw here.
template <void (*Set)(std::uint64_t) noexcept>
PyObject* set_len(const char* func, const char* param, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  return guard([&] {
    // Not static: the name and parameter come in as arguments.
    const Params params{func, nullptr, {param}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    Set(arg<std::uint64_t>(a[0], param));
    return none();
  });
}

PyObject* set_eeg_buffer_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_len<&wd::set_eeg_buffer_len>("set_eeg_buffer_cfg", "eeg_buffer_len", args, nargs, kwnames);
}
PyObject* set_imu_buffer_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_len<&wd::set_imu_buffer_len>("set_imu_buffer_cfg", "imu_buffer_len", args, nargs, kwnames);
}

PyObject* clear_eeg_buffer(PyObject*, PyObject*) {
  return guard([] {
    wd::clear_eeg_buffer();
    return none();
  });
}
PyObject* clear_imu_buffer(PyObject*, PyObject*) {
  return guard([] {
    wd::clear_imu_buffer();
    return none();
  });
}

PyObject* get_eeg_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"get_eeg_buffer", nullptr, {"take", "clean"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    // The take count and clean flag pass straight to take_eeg; the Python lists are built from the
    // returned copy.
    const auto take = arg<std::uint64_t>(a[0], "take");
    const bool clean = arg<bool>(a[1], "clean");
    return eeg_rows(wd::take_eeg(take, clean));
  });
}

PyObject* get_imu_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"get_imu_buffer", nullptr, {"take", "clean"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    const auto take = arg<std::uint64_t>(a[0], "take");
    const bool clean = arg<bool>(a[1], "clean");
    // Same flow as get_eeg_buffer, with rows of varying length from each IMU row's count.
    return imu_rows(wd::take_imu(take, clean));
  });
}

}  // namespace

const FunctionDef fn_wendle_set_eeg_buffer_cfg =
    function("set_eeg_buffer_cfg", "(eeg_buffer_len)", &set_eeg_buffer_cfg);
const FunctionDef fn_wendle_set_imu_buffer_cfg =
    function("set_imu_buffer_cfg", "(imu_buffer_len)", &set_imu_buffer_cfg);
// The "()" signature selects METH_NOARGS, matching the two-argument form of the clear functions.
const FunctionDef fn_wendle_clear_eeg_buffer = function("clear_eeg_buffer", "()", &clear_eeg_buffer);
const FunctionDef fn_wendle_clear_imu_buffer = function("clear_imu_buffer", "()", &clear_imu_buffer);
const FunctionDef fn_wendle_get_eeg_buffer = function("get_eeg_buffer", "(take, clean)", &get_eeg_buffer);
const FunctionDef fn_wendle_get_imu_buffer = function("get_imu_buffer", "(take, clean)", &get_imu_buffer);

}  // namespace rdz::py
