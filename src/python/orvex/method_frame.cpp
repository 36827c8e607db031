#include "python/orvex/method_frame.hpp"

#include <string>

namespace rdz::py::hand {

Params params_of(const char* method, const char* list) {
  return params_of_signature(method, "PyModbusClient", list);
}

void raise_not_implemented(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", name);
  throw PythonError();
}

}  // namespace rdz::py::hand
