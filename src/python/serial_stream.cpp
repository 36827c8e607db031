// PySerialStream: stream a serial port into a parser, write raw bytes to it.
#include <string>
#include <utility>
#include <vector>

#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/parser_feed.hpp"
#include "serial/serial_handle.hpp"

namespace rdz::py {

namespace {

using serial::SerialPortHandle;

// Wrapper that gives PySerialStream a stored type of its own, separate from the SerialPortHandle
// that PyPaskoDevice stores directly.
struct SerialStreamValue {
  SerialPortHandle handle;
};

// Constructor. It binds port_name and baudrate, builds the handle and stores it wrapped in
// SerialStreamValue.
PyObject* serial_stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Params params{"__new__", "PySerialStream", {"port_name", "baudrate"}, 2};
    const auto a = bind<2>(params, args, kwargs);
    auto port_name = arg<std::string>(a[0], "port_name");
    const auto baudrate = arg<std::uint32_t>(a[1], "baudrate");
    return new_instance(type, SerialStreamValue{SerialPortHandle(std::move(port_name), baudrate)});
  });
}

PyObject* serial_stream_write_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"write_data", "PySerialStream", {"data"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    // data is converted into a byte vector of its own, which is then moved into the write.
    auto data = arg<std::vector<std::uint8_t>>(a[0], "data");
    // me holds a shared reference for the rest of the call, so the handle reference below stays
    // valid until spawn has been set up.
    SharedRef<SerialStreamValue> me = receiver<SerialStreamValue>(cls_PySerialStream, self);
    const SerialPortHandle& handle = me->handle;
    // The place in the port's queue is taken now: writes go out in call order.
    return spawn(handle.write(std::move(data), handle.reserve_write()), Unit::None);
  });
}

PyObject* serial_stream_start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"start_data_stream", "PySerialStream", {"py_parser"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    SharedRef<SerialStreamValue> me = receiver<SerialStreamValue>(cls_PySerialStream, self);
    const SerialPortHandle& handle = me->handle;
    // Follows the same sequence as PyPaskoDevice's start_data_stream. The parser's dispatch is
    // shared before the write-queue place is reserved, and the sink is moved into the stream.
    auto sink = start_parser_feed(a[0]);
    return spawn(handle.start_data_stream(std::move(sink), handle.reserve_write()), Unit::None);
  });
}

// Both methods take fast-call keyword arguments. This class has no fixed-request methods.
ClassSpec serial_stream_spec() {
  ClassSpec s = spec_for<SerialStreamValue>();
  s.ctor = &serial_stream_new;
  s.methods = {
      method("write_data", "data", &serial_stream_write_data, METH_FASTCALL | METH_KEYWORDS),
      method("start_data_stream", "py_parser", &serial_stream_start_data_stream,
             METH_FASTCALL | METH_KEYWORDS),
  };
  return s;
}

}  // namespace

// Exported class. Its spec is built by serial_stream_spec.
PyClass cls_PySerialStream{"PySerialStream", "(port_name, baudrate)", &serial_stream_spec};

}  // namespace rdz::py
