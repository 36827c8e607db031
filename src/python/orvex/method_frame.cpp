/*
 * Builds a method's parameter record, with PyModbusClient as its owning class.
 */
#include "python/orvex/method_frame.hpp"

#include <string>

namespace rdz::py::hand {

Params params_of(const char* method, const char* list) {
  return params_of_signature(method, "PyModbusClient", list);
}

}  // namespace rdz::py::hand
