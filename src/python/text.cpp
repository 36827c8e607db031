/*
 * Turns Python strings, and the str or repr of objects, into UTF-8 for messages without disturbing
 * the caller's pending exception. KeptError parks that exception around each call, and utf8_of
 * does the encoding with a fallback.
 */
#include "python/text.hpp"

#include "python/py_ref.hpp"

namespace rdz::py {

namespace {

// Keeps the pending error across the calls made here: they may fail, and
// their failure is no one's business but ours.
class KeptError {
 public:
  // Fetching clears the indicator, so the calls below run with no exception set. Restoring puts
  // the saved exception back and discards any error those calls left.
  KeptError() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~KeptError() { PyErr_Restore(type_, value_, tb_); }
  KeptError(const KeptError&) = delete;
  KeptError& operator=(const KeptError&) = delete;

 private:
  PyObject* type_;
  PyObject* value_;
  PyObject* tb_;
};

std::string utf8_of(PyObject* text, std::string_view fallback) {
  if (text == nullptr || !PyUnicode_Check(text)) return std::string(fallback);
  Py_ssize_t len = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(text, &len)) return std::string(s, static_cast<std::size_t>(len));
  PyErr_Clear();
  // Reached when plain UTF-8 encoding fails, as with lone surrogates; backslashreplace writes them
  // as escapes instead of failing.
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

template <class Call>
std::string printable_of(PyObject* obj, std::string_view fallback, Call call) {
  // Declared first so it is destroyed last, after `text` is released.
  KeptError kept;
  if (obj == nullptr) return std::string(fallback);
  PyRef text = PyRef::steal(call(obj));
  if (!text) PyErr_Clear();
  return utf8_of(text.get(), fallback);
}

}  // namespace

std::string printable(PyObject* text, std::string_view fallback) {
  KeptError kept;
  return utf8_of(text, fallback);
}

std::string printable_str(PyObject* obj, std::string_view fallback) {
  return printable_of(obj, fallback, PyObject_Str);
}

std::string printable_repr(PyObject* obj, std::string_view fallback) {
  return printable_of(obj, fallback, PyObject_Repr);
}

}  // namespace rdz::py
