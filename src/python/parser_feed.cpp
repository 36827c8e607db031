#include "python/parser_feed.hpp"

#include "python/binder.hpp"
#include "python/catalogue.hpp"

namespace rdz::py {

ChunkSink start_parser_feed(PyObject* py_parser) {
  if (!cls_MessageParser.is_instance(py_parser))
    throw_conversion_error(py_parser, cls_MessageParser.name(), "py_parser");
  PyErr_SetString(PyExc_NotImplementedError, "MessageParser is not implemented yet");
  throw PythonError();
}

}  // namespace rdz::py
