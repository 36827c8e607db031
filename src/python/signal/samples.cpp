/*
 * Backs the sample helpers. WorkArray lends out a per-thread scratch vector to one holder at a
 * time. read_samples fills a vector from a sequence, and samples_to_list turns doubles back into a
 * list through build_list.
 */
#include "python/signal/samples.hpp"
#include "base/thread_exit.hpp"

namespace rdz::py::signal {

namespace {

// Arrays above this many samples are released after the call.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 21;

thread_local std::vector<double> t_work;
thread_local bool t_work_busy = false;

}  // namespace

// shared_ is decided from the flag before the body runs, so a WorkArray made while another is live
// on this thread keeps using own_.
WorkArray::WorkArray() : data_(&own_), shared_(!t_work_busy) {
  if (shared_) {
    t_work_busy = true;
    data_ = &t_work;
    data_->clear();
  }
}

WorkArray::~WorkArray() {
  if (!shared_) return;
  // A 3,000,000-sample call leaves a capacity above 2,097,152, so the buffer is freed; smaller
  // capacities are kept for the next call.
  if (t_work.capacity() > kKeptCapacity) std::vector<double>().swap(t_work);
  t_work_busy = false;
}

void read_samples(PyObject* obj, const char* name, std::vector<double>& out) {
  const bool is_list = PyList_CheckExact(obj);
  if (!is_list && !PyTuple_CheckExact(obj)) {
    out = arg<std::vector<double>>(obj, name);
    return;
  }
  out.reserve(static_cast<std::size_t>(Py_SIZE(obj)));
  // The size is read on every step: an item's __float__ may shrink a list.
  for (Py_ssize_t i = 0; i < Py_SIZE(obj); ++i) {
    PyObject* item = is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
    if (PyFloat_CheckExact(item)) {
      out.push_back(PyFloat_AS_DOUBLE(item));
      continue;
    }
    // The item is held across the conversion because its __float__ may remove it from the list,
    // dropping the list's reference.
    Py_INCREF(item);
    try {
      out.push_back(arg<double>(item, name));
    } catch (...) {
      rethrow_thread_exit();
      Py_DECREF(item);
      throw;
    }
    Py_DECREF(item);
  }
}

std::vector<double> read_samples(PyObject* obj, const char* name) {
  std::vector<double> out;
  read_samples(obj, name, out);
  return out;
}

PyObject* samples_to_list(std::span<const double> samples) {
  return build_list(samples.size(), [&](auto&& put) {
    for (double v : samples) put(v);
  });
}

}  // namespace rdz::py::signal
