/*
 * Binds a Python call's arguments to a native function's named parameters, then converts each
 * bound object to a native value. params_of_signature turns a text signature into a Params.
 * bind_fast (vectorcall arrays) or bind_tuple (tuple and dict) then fills an output array in a
 * fixed order: positions first, then keywords, then the missing-argument check. The Converter
 * specialisations, read_signed and read_unsigned convert each slot, and each failure here leaves a
 * Python exception set before throwing.
 */
#include "python/binder.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>

#include "python/text.hpp"

namespace rdz::py {

namespace {

std::string full_name(const Params& p) {
  std::string s = p.cls ? std::string(p.cls) + "." + p.func : std::string(p.func);
  return s + "()";
}

[[noreturn]] void type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw PythonError();
}

// The message depends on whether any parameter is optional. With names {a, b, c} and required 1,
// four arguments give "f() takes from 1 to 3 positional arguments but 4 were given". With required
// 3, the message reads "takes 3 positional arguments".
[[noreturn]] void too_many(const Params& p, std::size_t supplied) {
  std::size_t declared = p.names.size();
  const char* verb = supplied == 1 ? "was" : "were";
  if (p.required == declared)
    type_error(fmt::format("{} takes {} positional arguments but {} {} given", full_name(p),
                           declared, supplied, verb));
  type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                         full_name(p), p.required, declared, supplied, verb));
}

// Matches one keyword; `value` borrowed.
void put_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) {
  Py_ssize_t len = 0;
  // A key that is not a str, or a str that cannot be encoded as UTF-8, gives null here. The
  // encoding error is cleared so that the message built from the key's repr replaces it.
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    type_error(fmt::format("{} got an unexpected keyword argument {}", full_name(p),
                           printable_repr(key, "?")));
  }
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (std::strlen(p.names[i]) == static_cast<std::size_t>(len) &&
        std::memcmp(p.names[i], text, static_cast<std::size_t>(len)) == 0) {
      // A slot already filled by position or by an earlier keyword means the same parameter was
      // given twice.
      if (out[i] != nullptr)
        type_error(fmt::format("{} got multiple values for argument '{}'", full_name(p), p.names[i]));
      out[i] = value;
      return;
    }
  }
  type_error(fmt::format("{} got an unexpected keyword argument '{}'", full_name(p),
                         std::string(text, static_cast<std::size_t>(len))));
}

void check_missing(const Params& p, std::size_t supplied, PyObject** out) {
  // When the positional arguments alone cover every required parameter, nothing can be missing, so
  // the scan is skipped.
  if (supplied >= p.required) return;
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < p.required; ++i)
    if (out[i] == nullptr) missing.push_back(p.names[i]);
  if (missing.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Joins the names in the interpreter's style: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += fmt::format("'{}'", missing[i]);
  }
  type_error(fmt::format("{} missing {} required positional {}: {}", full_name(p), missing.size(),
                         missing.size() == 1 ? "argument" : "arguments", names));
}

std::string type_name(PyObject* obj) {
  PyObject* qn = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
  if (qn == nullptr) PyErr_Clear();
  std::string s = printable(qn, "<failed to extract type name>");
  Py_XDECREF(qn);
  return s;
}

}  // namespace

Params params_of_signature(const char* func, const char* cls, const char* signature) {
  Params p{func, cls, {}, 0};
  std::string_view text(signature != nullptr ? signature : "");
  if (text.starts_with('(') && text.ends_with(')')) text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (item.starts_with(' ')) item.remove_prefix(1);
    const std::size_t eq = item.find('=');
    const bool optional = eq != std::string_view::npos;
    item = item.substr(0, eq);
    while (item.ends_with(' ')) item.remove_suffix(1);
    p.names.push_back((new std::string(item))->c_str());  // kept for the process
    // required counts up to the last parameter without a default. "(a, b, c=None)" gives names a,
    // b, c and required 2, while "()" or a null signature gives no names and required 0.
    if (!optional) p.required = p.names.size();
  }
  return p;
}

void bind_fast(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  // In the vectorcall convention, args holds nargs positional values followed by one value for
  // each name in kwnames.
  std::size_t supplied = static_cast<std::size_t>(nargs);
  std::size_t n = std::min(supplied, p.names.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = args[i];
  if (supplied > p.names.size()) too_many(p, supplied);
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      put_keyword(p, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
  }
  // Runs after the keywords, so a required parameter given by keyword is not reported missing.
  check_missing(p, supplied, out);
}

void bind_tuple(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  std::size_t supplied = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  std::size_t n = std::min(supplied, p.names.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (supplied > p.names.size()) too_many(p, supplied);
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) put_keyword(p, key, value, out);
  }
  check_missing(p, supplied, out);
}

void throw_tagged(const char* name) {
  // A null name, as for a method receiver, leaves the error untagged, and a pending error of
  // another kind is thrown as it is.
  if (name != nullptr && PyErr_Occurred() &&
      PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Only an exact TypeError is rewritten; an instance of a subclass is restored unchanged.
    if (type == PyExc_TypeError) {
      PyErr_NormalizeException(&type, &value, &tb);
      const std::string msg = printable_str(value, "");
      PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, msg.c_str());
      PyObject *ntype, *nvalue, *ntb;
      PyErr_Fetch(&ntype, &nvalue, &ntb);
      PyErr_NormalizeException(&ntype, &nvalue, &ntb);
      // The new exception takes over whatever cause the old one carried. PyException_SetCause
      // steals this reference.
      PyObject* cause = PyException_GetCause(value);  // new ref or null
      if (cause != nullptr) PyException_SetCause(nvalue, cause);
      PyErr_Restore(ntype, nvalue, ntb);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
    } else {
      PyErr_Restore(type, value, tb);
    }
  }
  throw_python_error();
}

void throw_conversion_error(PyObject* obj, const char* target, const char* name) {
  // For example, a float passed to a str parameter named id raises "argument 'id': 'float' object
  // cannot be converted to 'str'".
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(obj).c_str(),
               target);
  throw_tagged(name);
}

void throw_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  throw PythonError();
}

namespace {

// New reference to the int that `obj` stands for; floats and other
// non-integers fail with the interpreter's TypeError, tagged.
PyObject* index_of(PyObject* obj, const char* name) {
  // PyNumber_Index accepts ints and objects with __index__, and fails with a TypeError for float.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) throw_tagged(name);
  return index;
}

}  // namespace

std::int64_t read_signed(PyObject* obj, const char* name) {
  PyObject* index = index_of(obj, name);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0) throw_out_of_range();
  // -1 is also a valid result, so only a pending error marks a failure.
  if (v == -1 && PyErr_Occurred()) throw_tagged(name);
  return v;
}

std::uint64_t read_unsigned(PyObject* obj, const char* name) {
  PyObject* index = index_of(obj, name);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  // Negative values of any magnitude are out of range; overflow < 0 covers those below the signed
  // range.
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    Py_DECREF(index);
    throw_out_of_range();
  }
  if (overflow == 0) {
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) throw_tagged(name);
    return static_cast<std::uint64_t>(v);
  }
  // Reached only when overflow > 0, that is, when the value exceeds the signed maximum. 2**63
  // converts here to 9223372036854775808, while 2**64 fails and becomes the shared out-of-range
  // error.
  const unsigned long long u = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw_out_of_range();
  }
  return u;
}

double Converter<double>::convert(PyObject* obj, const char* name) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw_tagged(name);
  return v;
}

bool Converter<bool>::convert(PyObject* obj, const char* name) {
  // Only the two bool singletons pass here; ints such as 1 fall through and are refused below.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // numpy's bool scalar converts through its truth slot.
  PyTypeObject* t = Py_TYPE(obj);
  const char* tn = _PyType_Name(t);
  // A type named bool_ or bool is only a candidate; its __module__ must also be exactly "numpy".
  if (std::strcmp(tn, "bool_") == 0 || std::strcmp(tn, "bool") == 0) {
    PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__");
    // Compared as it is: a module name need not be UTF-8.
    bool is_numpy = mod && PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "numpy") == 0;
    Py_XDECREF(mod);
    PyErr_Clear();
    if (is_numpy) {
      if (t->tp_as_number == nullptr || t->tp_as_number->nb_bool == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                     type_name(obj).c_str());
        throw_tagged(name);
      }
      // nb_bool returns 1, 0, or -1 with an error set, and that error is tagged with the parameter
      // name.
      int r = t->tp_as_number->nb_bool(obj);
      if (r < 0) throw_tagged(name);
      return r != 0;
    }
  }
  throw_conversion_error(obj, "bool", name);
}

std::string Converter<std::string>::convert(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) throw_conversion_error(obj, "str", name);
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) throw_python_error();  // the interpreter's encoding error, untagged
  return std::string(s, static_cast<std::size_t>(len));
}

BytesArg Converter<BytesArg>::convert(PyObject* obj, const char* name) {
  if (!PyBytes_Check(obj)) throw_conversion_error(obj, "bytes", name);
  return BytesArg{std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)))};
}

void throw_unreservable(Py_ssize_t hint, const char* name) {
  PyErr_Format(PyExc_TypeError, "sequence length %zd is too large", hint);
  throw_tagged(name);
}

PyObject* open_sequence(PyObject* obj, const char* name, Py_ssize_t* size_hint) {
  // A str is a sequence of strings, so it is refused explicitly instead of being split into
  // characters.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a list");
    throw_tagged(name);
  }
  if (!PySequence_Check(obj)) throw_conversion_error(obj, "Sequence", name);
  Py_ssize_t n = PySequence_Size(obj);
  // An object without a usable length still converts: the negative hint makes reserve_hint skip
  // reserving.
  if (n < 0) PyErr_Clear();
  *size_hint = n;
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) throw_tagged(name);
  return it;
}

}  // namespace rdz::py
