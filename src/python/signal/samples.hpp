#pragma once
// Sample lists in and out of Python. Lists and tuples are read by index with a
// shortcut for exact floats; every other sequence goes through the binder.
#include <Python.h>

#include <span>
#include <vector>

#include "base/thread_exit.hpp"
#include "python/binder.hpp"

namespace rdz::py::signal {

// A working array reused by the calls of one thread, so large lists do not
// map and unmap fresh pages on every call. A nested use (Python code run by a
// conversion calling back in) gets an array of its own.
class WorkArray {
 public:
  WorkArray();
  ~WorkArray();
  WorkArray(const WorkArray&) = delete;
  WorkArray& operator=(const WorkArray&) = delete;
  std::vector<double>& operator*() { return *data_; }
  std::vector<double>* operator->() { return data_; }

 private:
  std::vector<double>* data_;
  std::vector<double> own_;
  bool shared_;
};

// The items of an exact list or tuple read as doubles while they are exact
// floats; any other item throws NotPlainFloats. Reading one runs no Python
// code, so the sequence cannot change underneath. The item array is fetched
// when iteration starts, not at construction: creating the output list may run
// the garbage collector, whose finalizers may resize the list in between (a
// changed size throws NotPlainFloats, so the caller takes the careful path).
struct NotPlainFloats {};
class PlainFloats {
 public:
  class iterator {
   public:
    explicit iterator(PyObject** p) : p_(p) {}
    double operator*() const {
      if (!PyFloat_CheckExact(*p_)) throw NotPlainFloats{};
      return PyFloat_AS_DOUBLE(*p_);
    }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return p_ != o.p_; }

   private:
    PyObject** p_;
  };
  // Only for an exact list or tuple.
  explicit PlainFloats(PyObject* seq) : seq_(seq), size_(Py_SIZE(seq)) {}
  iterator begin() const { return iterator(items()); }
  iterator end() const { return iterator(items() + size_); }
  std::size_t size() const { return static_cast<std::size_t>(size_); }

 private:
  PyObject** items() const {
    if (Py_SIZE(seq_) != size_) throw NotPlainFloats{};
    return PySequence_Fast_ITEMS(seq_);
  }
  PyObject* seq_;
  Py_ssize_t size_;
};

inline bool is_list_or_tuple(PyObject* obj) { return PyList_CheckExact(obj) || PyTuple_CheckExact(obj); }

// Any sequence but str, each item converted to float; errors name `name`.
void read_samples(PyObject* obj, const char* name, std::vector<double>& out);
std::vector<double> read_samples(PyObject* obj, const char* name);

// A new list of floats.
PyObject* samples_to_list(std::span<const double> samples);

// A new list of `n` floats made by run(put), where put(double) is called
// exactly n times in order. If run throws, the list is dropped.
template <class Run>
PyObject* build_list(std::size_t n, Run&& run) {
  PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(n)));
  Py_ssize_t i = 0;
  try {
    run([list, &i](double v) {
      PyObject* item = PyFloat_FromDouble(v);
      if (item == nullptr) throw_python_error();
      PyList_SET_ITEM(list, i++, item);
    });
  } catch (...) {
    rethrow_thread_exit();
    Py_DECREF(list);
    throw;
  }
  return list;
}

}  // namespace rdz::py::signal
