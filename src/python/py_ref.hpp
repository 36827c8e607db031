#pragma once
// An owned Python reference that any thread may drop: coroutine state holds
// these, never raw objects. A drop without the interpreter lock is queued and
// applied by the lock's next holder.
#include <Python.h>

#include <utility>

namespace rdz::py {

// Drops a reference now when this thread holds the interpreter lock, else
// queues it for the next holder (never after interpreter exit began).
void release_reference(PyObject* obj) noexcept;
// Applies queued releases; interpreter lock held.
void apply_pending_releases() noexcept;

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return obj_; }
  // A new reference; interpreter lock held.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(obj_);
    return obj_;
  }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept {
    if (obj_ != nullptr) release_reference(std::exchange(obj_, nullptr));
  }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace rdz::py
