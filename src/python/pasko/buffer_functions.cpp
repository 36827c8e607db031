// The nine buffer functions of the `pasko` module. They run with the
// interpreter lock held throughout: the buffer locks are only ever held for an
// append and trim or a copy-out, never while waiting for the interpreter lock.
#include <cstdint>
#include <vector>

#include "pasko/data/sample_buffers.hpp"
#include "python/binder.hpp"
#include "python/catalogue.hpp"

namespace rdz::py {

namespace {

namespace pk = rdz::pasko;

// Shared body of the three length setters. It binds the single argument, whose Python name comes
// from params.names[0], converts it to an unsigned 64-bit count and passes it to the buffer that
// Buffer() returns. The call returns None.
template <auto& Buffer>
PyObject* set_length(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const auto a = bind<1>(params, args, nargs, kwnames);
    const auto len = arg<std::uint64_t>(a[0], params.names[0]);
    Buffer().set_length(len);
    return none();
  });
}

// Shared body of the three getters. It binds take and clean, asks the buffer that Buffer() returns
// for its records with both values as given, then turns each record into a row with Row before
// building the Python list.
template <auto& Buffer, auto& Row>
PyObject* take_rows(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const auto a = bind<2>(params, args, nargs, kwnames);
    const auto take = arg<std::uint64_t>(a[0], "take");
    const bool clean = arg<bool>(a[1], "clean");
    const auto records = Buffer().take(take, clean);
    // Decoded after the buffer lock is released.
    using RowT = decltype(Row(records.front()));
    std::vector<RowT> rows;
    rows.reserve(records.size());
    for (const auto& record : records) rows.push_back(Row(record));
    return to_python(rows);
  });
}

// Each Params is a function-local static built on the first call. Its first field repeats the name
// registered below, and its one argument name differs per buffer: buff_len for AFE and
// imu_buffer_len or mag_buffer_len for the others.
PyObject* set_afe_len(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params params{"pasko_set_afe_buffer_cfg", nullptr, {"buff_len"}, 1};
  return set_length<pk::afe_buffer>(params, args, nargs, kwnames);
}
PyObject* set_imu_len(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params params{"pasko_set_imu_buffer_cfg", nullptr, {"imu_buffer_len"}, 1};
  return set_length<pk::imu_buffer>(params, args, nargs, kwnames);
}
PyObject* set_mag_len(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params params{"pasko_set_mag_buffer_cfg", nullptr, {"mag_buffer_len"}, 1};
  return set_length<pk::mag_buffer>(params, args, nargs, kwnames);
}

// clear has the two-pointer no-argument shape. Its lambda captures nothing because the buffer
// comes from the template argument.
template <auto& Buffer>
PyObject* clear(PyObject*, PyObject*) {
  return guard([] {
    Buffer().clear();
    return none();
  });
}

// The three getters share the argument names take and clean. Each pairs its buffer with the row
// decoder for that buffer.
PyObject* get_afe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params params{"get_afe_buffer", nullptr, {"take", "clean"}, 2};
  return take_rows<pk::afe_buffer, pk::afe_row>(params, args, nargs, kwnames);
}
PyObject* get_imu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params params{"get_imu_buffer", nullptr, {"take", "clean"}, 2};
  return take_rows<pk::imu_buffer, pk::imu_row>(params, args, nargs, kwnames);
}
PyObject* get_mag(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params params{"get_mag_buffer", nullptr, {"take", "clean"}, 2};
  return take_rows<pk::mag_buffer, pk::mag_row>(params, args, nargs, kwnames);
}

}  // namespace

// The nine exported definitions. Each pairs a Python name with the argument text shown for it and
// its entry point. The clear functions are template instances used directly, since they bind no
// arguments.
const FunctionDef fn_pasko_pasko_set_afe_buffer_cfg =
    function("pasko_set_afe_buffer_cfg", "(buff_len)", &set_afe_len);
const FunctionDef fn_pasko_pasko_set_imu_buffer_cfg =
    function("pasko_set_imu_buffer_cfg", "(imu_buffer_len)", &set_imu_len);
const FunctionDef fn_pasko_pasko_set_mag_buffer_cfg =
    function("pasko_set_mag_buffer_cfg", "(mag_buffer_len)", &set_mag_len);
const FunctionDef fn_pasko_pasko_clear_afe_buffer = function("pasko_clear_afe_buffer", "()", &clear<pk::afe_buffer>);
const FunctionDef fn_pasko_pasko_clear_imu_buffer = function("pasko_clear_imu_buffer", "()", &clear<pk::imu_buffer>);
const FunctionDef fn_pasko_pasko_clear_mag_buffer = function("pasko_clear_mag_buffer", "()", &clear<pk::mag_buffer>);
const FunctionDef fn_pasko_get_afe_buffer = function("get_afe_buffer", "(take, clean)", &get_afe);
const FunctionDef fn_pasko_get_imu_buffer = function("get_imu_buffer", "(take, clean)", &get_imu);
const FunctionDef fn_pasko_get_mag_buffer = function("get_mag_buffer", "(take, clean)", &get_mag);

}  // namespace rdz::py
