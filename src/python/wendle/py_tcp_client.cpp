// WendleClient: the cap's commands over the shared TCP client. Each command
// row binds its arguments, takes the next request id, builds and frames its
// AppMain, then hands the frame to the send; argument errors take no id.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/wendle/wendle_msg_builder.hpp"
#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/callbacks.hpp"
#include "python/catalogue.hpp"
#include "python/enum_map.hpp"
#include "python/environment.hpp"
#include "python/parser_feed.hpp"
#include "python/tcp_client.hpp"
#include "utils/tcp_client.hpp"
#include "wendle/enums.hpp"
#include "wendle/leadoff.hpp"
#include "wendle/leadoff_requests.hpp"
#include "wendle/requests.hpp"

namespace rdz::py {

namespace {

namespace wd = rdz::wendle;
namespace req = rdz::wendle::requests;
namespace wmb = rdz::proto::wendle;
using utils::TcpClient;

using proto::Request;

std::shared_ptr<TcpClient> client_of(PyObject* self) {
  SharedRef<TcpClientValue> me = receiver<TcpClientValue>(cls_WendleClient, self);
  return me->client;
}

// The send of one framed request; resolves to its id.
// Writes `request` in the place `place` took in the client's write order.
PyObject* send_in_place(const std::shared_ptr<TcpClient>& client, AsyncMutex::Ticket place, Request request) {
  return spawn(TcpClient::send_command(client, std::move(place), request.msg_id, std::move(request.frame)));
}

PyObject* send(const std::shared_ptr<TcpClient>& client, Request request) {
  return send_in_place(client, client->reserve(), std::move(request));
}

PyObject* send_request(const std::shared_ptr<TcpClient>& client, const wendle_proto::AppMain& m) {
  return send(client, wmb::encode_app_to_mcu(m));
}

// ---------------------------------------------------------------- construction, stream, raw send

PyObject* wendle_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_tcp_client_object(type, args, kwargs, "WendleClient");
}

PyObject* start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"start_data_stream", "WendleClient", {"py_parser"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    auto client = client_of(self);
    TcpClient::set_feed_hold_for_test(environment::feed_hold());
    auto sub = client->subscribe(start_parser_feed(a[0]));
    auto place = client->reserve();
    return spawn(TcpClient::start_data_stream(client, std::move(sub), std::move(place)), Unit::None);
  });
}

PyObject* send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"send_command", "WendleClient", {"msg_id", "data"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    const auto msg_id = arg<std::uint32_t>(a[0], "msg_id");
    auto data = arg<BytesArg>(a[1], "data");
    auto client = client_of(self);
    return send(client, Request{msg_id, std::vector<std::uint8_t>(data.data.begin(), data.data.end())});
  });
}

// ---------------------------------------------------------------- commands without arguments

template <wendle_proto::AppMain (*Build)(std::uint32_t)>
PyObject* simple(PyObject* self, PyObject*) {
  return async_guard([&] {
    auto client = client_of(self);
    return send_request(client, Build(wmb::next_msg_id()));
  });
}

PyObject* set_eeg_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"set_eeg_config", "WendleClient", {"fs", "gain", "signal"}, 3};
    const auto a = bind<3>(params, args, nargs, kwnames);
    auto client = client_of(self);
    const auto fs = arg<wd::EegSampleRate>(a[0], "fs");
    const auto gain = arg<wd::EegSignalGain>(a[1], "gain");
    const auto signal = arg<wd::EegSignalSource>(a[2], "signal");
    return send_request(client, req::set_eeg_config(wmb::next_msg_id(), wd::value_of(fs),
                                                    wd::value_of(gain), wd::value_of(signal)));
  });
}

PyObject* set_imu_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"set_imu_config", "WendleClient", {"fs"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    auto client = client_of(self);
    const auto fs = arg<wd::ImuSampleRate>(a[0], "fs");
    return send_request(client, req::set_imu_config(wmb::next_msg_id(), wd::value_of(fs)));
  });
}

// ---------------------------------------------------------------- lead-off

PyObject* start_leadoff_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"start_leadoff_check", "WendleClient", {"loop_check", "freq", "current"}, 3};
    const auto a = bind<3>(params, args, nargs, kwnames);
    auto client = client_of(self);
    const bool loop_check = arg<bool>(a[0], "loop_check");
    const auto freq = arg<wd::LeadOffFreq>(a[1], "freq");
    const auto current = arg<wd::LeadOffCurrent>(a[2], "current");
    TcpClient::set_marked_send_holds_for_test(environment::marked_write_hold(), environment::marked_read_hold());
    Request request = wmb::build_leadoff_check_frames(1, wd::value_of(freq), wd::value_of(current));
    // Waits for the lead-off lock with the interpreter lock given up. The new
    // check takes the cap's data from where this request goes out, or at once
    // if it never does (no connection, no event loop).
    auto start = wd::start_leadoff_on(client, loop_check, wd::value_of(freq), wd::value_of(current), request);
    return spawn(wd::send_leadoff_start(client, std::move(start), std::move(request)));
  });
}

PyObject* stop_leadoff_check(PyObject* self, PyObject*) {
  return async_guard([&] {
    auto client = client_of(self);
    Request request = wmb::encode_app_to_mcu(req::stop_eeg_stream(wmb::next_msg_id()));
    // The check ends, and the request takes its place, before the slot is
    // emptied: a queued result finds its check ended, and a loop step's
    // request is written before this one or never.
    auto place = wd::stop_leadoff_on(*client);
    clear_imp_data_callback();
    return send_in_place(client, std::move(place), std::move(request));
  });
}

ClassSpec wendle_client_spec() {
  ClassSpec s = spec_for<TcpClientValue>();
  s.ctor = &wendle_client_new;
  constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;
  s.methods = {
      method("start_data_stream", "py_parser", &start_data_stream, kArgs),
      method("send_command", "msg_id, data", &send_command, kArgs),
      method("get_device_info", "", &simple<&req::get_device_info>, METH_NOARGS),
      method("start_leadoff_check", "loop_check, freq, current", &start_leadoff_check, kArgs),
      method("stop_leadoff_check", "", &stop_leadoff_check, METH_NOARGS),
      method("start_eeg_stream", "", &simple<&req::start_eeg_stream>, METH_NOARGS),
      method("stop_eeg_stream", "", &simple<&req::stop_eeg_stream>, METH_NOARGS),
      method("start_imu_stream", "", &simple<&req::start_imu_stream>, METH_NOARGS),
      method("stop_imu_stream", "", &simple<&req::stop_imu_stream>, METH_NOARGS),
      method("get_eeg_config", "", &simple<&req::get_eeg_config>, METH_NOARGS),
      method("get_imu_config", "", &simple<&req::get_imu_config>, METH_NOARGS),
      method("set_eeg_config", "fs, gain, signal", &set_eeg_config, kArgs),
      method("set_imu_config", "fs", &set_imu_config, kArgs),
  };
  return s;
}

}  // namespace

PyClass cls_WendleClient{"WendleClient", "(addr, port)", &wendle_client_spec};

}  // namespace rdz::py
