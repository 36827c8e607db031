// PyPaskoDevice: the kit's dongle and sensor over one serial port. A request
// method binds its arguments, takes its id and builds its frame in the
// calling thread (so ids follow call order), reserves its place in the port's
// write queue and spawns the write; nothing waits for a reply.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "pasko/requests.hpp"
#include "proto/parsed_message.hpp"
#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/parser_feed.hpp"
#include "serial/serial_handle.hpp"

namespace rdz::py {

namespace {

using rdz::serial::SerialPortHandle;
namespace pk = rdz::pasko;

// Log target passed to RDZ_INFO. get_port_stat is its only use in this file.
constexpr const char* kLogTarget = "ra_duvuvi_zaz::python::pasko::py_mod_pasko";

// The reservation is taken in this call, before spawn. The frame's place in the port's write queue
// therefore follows the order of the Python calls, even though the write itself runs in the
// spawned task. spawn is passed Unit::None for its result.
PyObject* send(const SerialPortHandle& handle, pk::Frame frame) {
  return spawn(handle.write(std::move(frame), handle.reserve_write()), Unit::None);
}

// Returns only a reference into ref. Callers keep ref as a local until send returns, so the handle
// stays alive while the write is set up.
const SerialPortHandle& device(const SharedRef<SerialPortHandle>& ref) { return *ref; }

// Type is fixed per instantiation, so each dongle query in device_spec is its own no-argument
// function. receiver is given cls_PyPaskoDevice to read the handle stored in self.
template <auto Type>
PyObject* dongle_request(PyObject* self, PyObject*) {
  return async_guard([&] {
    const auto ref = receiver<SerialPortHandle>(cls_PyPaskoDevice, self);
    return send(device(ref), pk::dongle_request(Type));
  });
}

template <auto Cmd>
PyObject* sensor_command(PyObject* self, PyObject*) {
  return async_guard([&] {
    const auto ref = receiver<SerialPortHandle>(cls_PyPaskoDevice, self);
    return send(device(ref), pk::sensor_command(Cmd));
  });
}

// Sends the same request as sensor_command with MSG_CMD_GET_PORT_STAT. The difference is that the
// built frame is logged as a decimal byte list before it is moved into send.
PyObject* get_port_stat(PyObject* self, PyObject*) {
  return async_guard([&] {
    const auto ref = receiver<SerialPortHandle>(cls_PyPaskoDevice, self);
    pk::Frame frame = pk::sensor_command(pasko_proto::MSG_CMD_GET_PORT_STAT);
    RDZ_INFO(kLogTarget, "get_port_stat: {}", rdz::proto::decimal_byte_list(frame));
    return send(device(ref), std::move(frame));
  });
}

PyObject* set_afe_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"set_afe_config", "PyPaskoDevice", {"fs", "channel_bits"}, 2};
    const auto ref = receiver<SerialPortHandle>(cls_PyPaskoDevice, self);
    const auto a = bind<2>(params, args, nargs, kwnames);
    // fs must be an instance of the AfeSampleRate class. Its raw value is cast to uint8_t, so only
    // its low 8 bits go into the request.
    const auto fs = arg_instance<EnumRaw>(cls_AfeSampleRate, a[0], "fs");
    const auto channel_bits = arg<std::uint32_t>(a[1], "channel_bits");
    return send(device(ref), pk::afe_config_request(static_cast<std::uint8_t>(fs), channel_bits));
  });
}

PyObject* set_imu_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"set_imu_config", "PyPaskoDevice", {"fs"}, 1};
    const auto ref = receiver<SerialPortHandle>(cls_PyPaskoDevice, self);
    const auto a = bind<1>(params, args, nargs, kwnames);
    const auto fs = arg_instance<EnumRaw>(cls_PaskoImuSampleRate, a[0], "fs");
    return send(device(ref), pk::imu_config_request(static_cast<std::uint8_t>(fs)));
  });
}

PyObject* start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"start_data_stream", "PyPaskoDevice", {"py_parser"}, 1};
    const auto ref = receiver<SerialPortHandle>(cls_PyPaskoDevice, self);
    const auto a = bind<1>(params, args, nargs, kwnames);
    // Shares (or starts) the parser's dispatch now; a failed start lets go of it with the sink.
    ChunkSink sink = start_parser_feed(a[0]);
    // The handle is looked up after the sink exists. reserve_write again fixes the stream's place
    // in the write queue in call order.
    const SerialPortHandle& handle = device(ref);
    return spawn(handle.start_data_stream(std::move(sink), handle.reserve_write()), Unit::None);
  });
}

// Constructor. It binds port_name and baudrate from the call's tuple and keyword dict, moves the
// name into a new SerialPortHandle and stores that handle in the new instance.
PyObject* device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Params params{"__new__", "PyPaskoDevice", {"port_name", "baudrate"}, 2};
    const auto a = bind<2>(params, args, kwargs);
    auto port_name = arg<std::string>(a[0], "port_name");
    const auto baudrate = arg<std::uint32_t>(a[1], "baudrate");
    return new_instance(type, SerialPortHandle(std::move(port_name), baudrate));
  });
}

// Flag sets for method(). kNoArgs is for the fixed requests, and kArgs is for the methods that go
// through bind with nargs and kwnames.
constexpr int kNoArgs = METH_NOARGS;
constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

// Builds the class on spec_for<SerialPortHandle>, so instances store the handle that
// receiver<SerialPortHandle> later reads. Each kNoArgs entry sends a fixed frame chosen by its
// template argument.
ClassSpec device_spec() {
  ClassSpec s = spec_for<SerialPortHandle>();
  s.ctor = &device_new;
  s.methods = {
      method("start_data_stream", "py_parser", &start_data_stream, kArgs),
      method("get_dongle_info", "", &dongle_request<pasko_proto::DONGLE_MSG_TYPE_CONFIG_GET>, kNoArgs),
      method("get_dongle_pair_stat", "", &dongle_request<pasko_proto::DONGLE_MSG_TYPE_PAIR_STAT>, kNoArgs),
      method("get_dongle_pair_cfg", "", &dongle_request<pasko_proto::DONGLE_MSG_TYPE_PAIR_GET>, kNoArgs),
      method("get_device_info", "", &sensor_command<pasko_proto::MSG_CMD_GET_DEVICE_INFO>, kNoArgs),
      method("get_port_stat", "", &get_port_stat, kNoArgs),
      method("get_sensor_cfg", "", &sensor_command<pasko_proto::MSG_CMD_GET_SENSOR_CONFIG>, kNoArgs),
      method("start_sensor_data_stream", "", &sensor_command<pasko_proto::MSG_CMD_START_DATA_STREAM>, kNoArgs),
      method("stop_sensor_data_stream", "", &sensor_command<pasko_proto::MSG_CMD_STOP_DATA_STREAM>, kNoArgs),
      method("set_afe_config", "fs, channel_bits", &set_afe_config, kArgs),
      method("set_imu_config", "fs", &set_imu_config, kArgs),
  };
  return s;
}

}  // namespace

// Exported class object. Its spec comes from device_spec, and its constructor text lists the two
// arguments of device_new.
PyClass cls_PyPaskoDevice{"PyPaskoDevice", "(port_name, baudrate)", &device_spec};

}  // namespace rdz::py
