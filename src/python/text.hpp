#pragma once
// Python text as native text, for messages. A str need not be UTF-8 (a lone
// surrogate in a type's name, an exception's message, a repr): such text
// comes out with backslash escapes, so quoting it never fails.
#include <Python.h>

#include <string>
#include <string_view>

namespace rdz::py {

// The UTF-8 of `text`, with backslash escapes where it is not UTF-8;
// `fallback` when `text` is null or no str. Raises nothing: an error pending
// on entry is still pending, unchanged, on return.
std::string printable(PyObject* text, std::string_view fallback);
// The same for str(obj) and repr(obj); `fallback` when the call fails.
std::string printable_str(PyObject* obj, std::string_view fallback);
std::string printable_repr(PyObject* obj, std::string_view fallback);

}  // namespace rdz::py
