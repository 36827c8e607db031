#pragma once
// The type kit: every class of the module is a native class whose instances
// hold one native value and a borrow counter. A class is described once by a
// ClassSpec and reached through its process-wide PyClass cell.
#include <Python.h>

#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/errors.hpp"

namespace rdz::py {

template <class T>
struct Instance {
  PyObject_HEAD
  T value;
  std::atomic<Py_ssize_t> borrow;  // 0 free, n shared borrows, -1 exclusive
};

template <class T>
Instance<T>* as_instance(PyObject* o) { return reinterpret_cast<Instance<T>*>(o); }

struct ClassSpec {
  Py_ssize_t basicsize = 0;
  destructor dealloc = nullptr;
  newfunc ctor = nullptr;            // nullptr: "No constructor defined for <Class>"
  std::vector<PyType_Slot> slots;    // repr, richcompare, nb_int, am_aiter, ...
  std::vector<PyMethodDef> methods;  // build entries with method()
  std::vector<PyGetSetDef> getset;   // build entries with getter()
  int (*fill)(PyTypeObject*) = nullptr;  // class attributes (enum members); -1 with error set
};

class PyClass {
 public:
  // `signature` is the constructor's parameter list, "(a, b)", or nullptr for a
  // class without constructor (then the class has no docstring either).
  constexpr PyClass(const char* name, const char* signature, ClassSpec (*build)())
      : name_(name), signature_(signature), build_(build) {}

  const char* name() const { return name_; }
  const char* signature() const { return signature_; }
  // Creates the type on first use. Returns nullptr with an error set.
  PyTypeObject* type();
  // For uses after import: failure is fatal to the call.
  PyTypeObject* type_or_panic();
  bool is_instance(PyObject* o);

 private:
  const char* name_;
  const char* signature_;
  ClassSpec (*build_)();
  PyTypeObject* type_ = nullptr;
  bool filled_ = false;
  bool filling_ = false;
};

// Allocates an instance of `type` and moves `value` into it.
template <class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  using V = std::decay_t<T>;
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
  if (obj == nullptr) throw_python_error();
  auto* inst = as_instance<V>(obj);
  new (&inst->value) V(std::forward<T>(value));
  new (&inst->borrow) std::atomic<Py_ssize_t>(0);
  return obj;
}

template <class T>
PyObject* wrap(PyClass& cls, T&& value) {
  return new_instance(cls.type_or_panic(), std::forward<T>(value));
}

template <class T>
void dealloc_instance(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  as_instance<T>(obj)->value.~T();
  freefunc free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// A ClassSpec with the layout and release of Instance<T>.
template <class T>
ClassSpec spec_for() {
  ClassSpec s;
  s.basicsize = sizeof(Instance<T>);
  s.dealloc = &dealloc_instance<T>;
  return s;
}

// Borrow handles: a new reference plus a shared or exclusive borrow.
template <class T>
class SharedRef {
 public:
  // Throws RuntimeError "Already mutably borrowed" when held exclusively.
  explicit SharedRef(PyObject* obj);
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  ~SharedRef() {
    as_instance<T>(obj_)->borrow.fetch_sub(1);
    Py_DECREF(obj_);
  }
  const T& operator*() const { return as_instance<T>(obj_)->value; }
  const T* operator->() const { return &as_instance<T>(obj_)->value; }

 private:
  PyObject* obj_;
};

template <class T>
class ExclusiveRef {
 public:
  // Throws RuntimeError "Already borrowed" when borrowed at all.
  explicit ExclusiveRef(PyObject* obj);
  ExclusiveRef(const ExclusiveRef&) = delete;
  ExclusiveRef& operator=(const ExclusiveRef&) = delete;
  ~ExclusiveRef() {
    as_instance<T>(obj_)->borrow.store(0);
    Py_DECREF(obj_);
  }
  T& operator*() const { return as_instance<T>(obj_)->value; }
  T* operator->() const { return &as_instance<T>(obj_)->value; }

 private:
  PyObject* obj_;
};

bool try_shared_borrow(std::atomic<Py_ssize_t>& state);
[[noreturn]] void throw_already_mutably_borrowed();
[[noreturn]] void throw_already_borrowed();

template <class T>
SharedRef<T>::SharedRef(PyObject* obj) : obj_(obj) {
  if (!try_shared_borrow(as_instance<T>(obj)->borrow)) throw_already_mutably_borrowed();
  Py_INCREF(obj_);
}

template <class T>
ExclusiveRef<T>::ExclusiveRef(PyObject* obj) : obj_(obj) {
  Py_ssize_t expected = 0;
  if (!as_instance<T>(obj)->borrow.compare_exchange_strong(expected, -1)) throw_already_borrowed();
  Py_INCREF(obj_);
}

// Method table entry whose docstring is "name($self, params)\n--\n\n".
// `params` is the parameter list without parentheses ("" for none).
PyMethodDef method(const char* name, const char* params, PyCFunction fn, int flags,
                   const char* extra_doc = "");
template <class F>
PyMethodDef method(const char* name, const char* params, F* fn, int flags,
                   const char* extra_doc = "") {
  return method(name, params, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                flags, extra_doc);
}
PyGetSetDef attribute(const char* name, getter fn, const char* doc = nullptr);

// A module function: name and parameter list "(a, b)" make its text signature.
struct FunctionDef {
  const char* name;
  const char* params;
  PyCFunction impl;
  int flags;
};
template <class F>
constexpr FunctionDef function(const char* name, const char* params, F* fn) {
  return FunctionDef{name, params, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     std::string_view(params) == "()" ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS};
}

}  // namespace rdz::py
