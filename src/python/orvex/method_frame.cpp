#include "python/orvex/method_frame.hpp"

#include <string>

namespace rdz::py::hand {

Params params_of(const char* method, const char* list) {
  Params p{method, "PyModbusClient", {}, 0};
  const std::string text(list);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(", ", pos);
    if (end == std::string::npos) end = text.size();
    // Lives as long as the method's static Params.
    p.names.push_back((new std::string(text.substr(pos, end - pos)))->c_str());
    pos = end + 2;
  }
  p.required = p.names.size();
  return p;
}

}  // namespace rdz::py::hand
