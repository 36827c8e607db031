#pragma once
// Argument binding: matching a call's arguments to parameters, and converting
// each argument by the rule of its parameter kind. Every failure throws
// PythonError with the Python exception set; no work has started by then.
#include <Python.h>

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/thread_exit.hpp"
#include "python/errors.hpp"
#include "python/type_kit.hpp"

namespace rdz::py {

// One per callable with parameters. `cls` is null for module functions;
// constructors use func "__new__". Every parameter may come by position or keyword.
struct Params {
  const char* func;
  const char* cls;
  std::vector<const char*> names;
  std::size_t required;
};

// The parameters of a text signature, "(a, b, c=None)" or "a, b, c=None" (the
// form docstrings show): a name with a default is optional. The names live as
// long as the process, like the static Params they go in.
Params params_of_signature(const char* func, const char* cls, const char* signature);
// How many parameters that signature has; at compile time for static checks.
constexpr std::size_t count_signature_params(const char* signature) {
  std::size_t commas = 0;
  bool any = false;
  for (const char* p = signature; *p != '\0'; ++p) {
    if (*p == ',') ++commas;
    else if (*p != '(' && *p != ')' && *p != ' ') any = true;
  }
  return any ? commas + 1 : 0;
}

// Fills `out` (size == names.size()) with borrowed references, nullptr when omitted.
void bind_fast(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);
void bind_tuple(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> bind(const Params& p, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  bind_fast(p, args, nargs, kwnames, out.data());
  return out;
}
template <std::size_t N>
std::array<PyObject*, N> bind(const Params& p, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  bind_tuple(p, args, kwargs, out.data());
  return out;
}

// Replaces a pending exact TypeError by "argument '{name}': {message}" (the old
// one becomes its cause); any other pending error passes unchanged. Then throws.
[[noreturn]] void throw_tagged(const char* name);
// "'{type}' object cannot be converted to '{target}'", tagged with `name`.
[[noreturn]] void throw_conversion_error(PyObject* obj, const char* target, const char* name);
[[noreturn]] void throw_out_of_range();

// Argument kinds with no native type of their own.
struct BytesArg {  // bytes only: bytearray and memoryview are refused
  std::string data;
};
struct AnyObject {  // every object; borrowed for the call
  PyObject* obj;
};

template <class T, class = void>
struct Converter;

template <class T>
T arg(PyObject* obj, const char* name) {
  return Converter<T>::convert(obj, name);
}

// Integers: read through the index protocol (floats refused), then checked
// against the kind's own range: OverflowError "out of range integral type
// conversion attempted" outside it, whatever the magnitude.
std::int64_t read_signed(PyObject* obj, const char* name);     // as signed 64-bit
std::uint64_t read_unsigned(PyObject* obj, const char* name);  // as unsigned 64-bit

template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T convert(PyObject* obj, const char* name) {
    if constexpr (std::is_signed_v<T>) {
      const std::int64_t v = read_signed(obj, name);
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        throw_out_of_range();
      return static_cast<T>(v);
    } else {
      const std::uint64_t v = read_unsigned(obj, name);
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw_out_of_range();
      return static_cast<T>(v);
    }
  }
};

template <>
struct Converter<double> {
  static double convert(PyObject* obj, const char* name);
};
template <>
struct Converter<bool> {
  static bool convert(PyObject* obj, const char* name);
};
template <>
struct Converter<std::string> {
  static std::string convert(PyObject* obj, const char* name);
};
template <>
struct Converter<BytesArg> {
  static BytesArg convert(PyObject* obj, const char* name);
};
template <>
struct Converter<AnyObject> {
  static AnyObject convert(PyObject* obj, const char*) { return AnyObject{obj}; }
};

template <class T>
struct Converter<std::optional<T>> {
  static std::optional<T> convert(PyObject* obj, const char* name) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return arg<T>(obj, name);
  }
};

// Any sequence but str, read by iteration, each element by the rule of T.
PyObject* open_sequence(PyObject* obj, const char* name, Py_ssize_t* size_hint);  // new iterator
// The length a sequence claims is only a hint, reserved ahead: a length that
// cannot be reserved is an argument error naming the parameter.
[[noreturn]] void throw_unreservable(Py_ssize_t hint, const char* name);
template <class T>
void reserve_hint(std::vector<T>& out, Py_ssize_t hint, const char* name) {
  if (hint <= 0) return;
  try {
    out.reserve(static_cast<std::size_t>(hint));
  } catch (const std::exception&) {  // length_error or bad_alloc
    throw_unreservable(hint, name);
  }
}
template <class T>
struct Converter<std::vector<T>> {
  static std::vector<T> convert(PyObject* obj, const char* name) {
    Py_ssize_t hint = 0;
    PyObject* it = open_sequence(obj, name, &hint);
    std::vector<T> out;
    try {
      reserve_hint(out, hint, name);
      while (PyObject* item = PyIter_Next(it)) {
        try {
          out.push_back(arg<T>(item, name));
        } catch (...) {
          rethrow_thread_exit();
          Py_DECREF(item);
          throw;
        }
        Py_DECREF(item);
      }
    } catch (...) {
      rethrow_thread_exit();
      Py_DECREF(it);
      throw;
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) throw_tagged(name);
    return out;
  }
};

// An argument typed with one of the module's classes, copied out by value.
template <class T>
T arg_instance(PyClass& cls, PyObject* obj, const char* name) {
  if (!cls.is_instance(obj)) throw_conversion_error(obj, cls.name(), name);
  try {
    SharedRef<T> ref(obj);
    return *ref;
  } catch (const PythonError&) {
    throw_tagged(name);
  }
}

// An argument typed with one of the module's classes, borrowed for the call:
// a wrong type is a TypeError tagged with `name`; a borrow conflict is an
// untagged RuntimeError.
template <class T>
SharedRef<T> arg_ref(PyClass& cls, PyObject* obj, const char* name) {
  if (!cls.is_instance(obj)) throw_conversion_error(obj, cls.name(), name);
  return SharedRef<T>(obj);
}
template <class T>
ExclusiveRef<T> arg_mut(PyClass& cls, PyObject* obj, const char* name) {
  if (!cls.is_instance(obj)) throw_conversion_error(obj, cls.name(), name);
  return ExclusiveRef<T>(obj);
}

// The receiver of a method, borrowed shared or exclusively for the call.
template <class T>
SharedRef<T> receiver(PyClass& cls, PyObject* self) {
  if (!cls.is_instance(self)) throw_conversion_error(self, cls.name(), nullptr);
  return SharedRef<T>(self);
}
template <class T>
ExclusiveRef<T> receiver_mut(PyClass& cls, PyObject* self) {
  if (!cls.is_instance(self)) throw_conversion_error(self, cls.name(), nullptr);
  return ExclusiveRef<T>(self);
}

// Native values to new Python objects.
inline PyObject* to_python(bool v) { return check(PyBool_FromLong(v)); }
template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
PyObject* to_python(T v) { return check(PyLong_FromLongLong(v)); }
template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
PyObject* to_python(T v) { return check(PyLong_FromUnsignedLongLong(v)); }
inline PyObject* to_python(double v) { return check(PyFloat_FromDouble(v)); }
inline PyObject* to_python(float v) { return check(PyFloat_FromDouble(v)); }
inline PyObject* to_python(const std::string& v) {
  return check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
inline PyObject* to_python(const std::vector<std::uint8_t>& v) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                         static_cast<Py_ssize_t>(v.size())));
}
template <class T>
PyObject* to_python(const std::vector<T>& v) {
  PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item;
    try {
      item = to_python(v[i]);
    } catch (...) {
      rethrow_thread_exit();
      Py_DECREF(list);
      throw;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}
// Enum classes: instances hold the member's stored value. Each native enum
// type names its Python class by specialising EnumClass.
using EnumRaw = std::uint16_t;
template <class E>
struct EnumClass;  // static PyClass& cls();
template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
PyObject* to_python(E v) {
  return wrap(EnumClass<E>::cls(), static_cast<EnumRaw>(v));
}
template <class E>
struct Converter<E, std::enable_if_t<std::is_enum_v<E>>> {
  static E convert(PyObject* obj, const char* name) {
    return static_cast<E>(arg_instance<EnumRaw>(EnumClass<E>::cls(), obj, name));
  }
};

inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* empty_tuple() { return check(PyTuple_New(0)); }

// Read-only attribute `Field` of Instance<T>, converted by to_python on each read.
template <class T, auto Field>
PyObject* field_getter(PyObject* self, void*) {
  return guard([&] {
    SharedRef<T> ref(self);
    return to_python((*ref).*Field);
  });
}

}  // namespace rdz::py
