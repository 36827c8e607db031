// PyTcpClient (connect, stream into a parser, send raw bytes) and PyTcpStream
// (an asynchronous iterator over received chunks).
#include "python/tcp_client.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/system_name.hpp"
#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/environment.hpp"
#include "python/parser_feed.hpp"
#include "runtime/async_mutex.hpp"

namespace rdz::py {

namespace {

using utils::Chunk;
using utils::TcpClient;

constexpr const char* kStreamTarget = "ra_duvuvi_zaz::python::py_tcp_client";

struct TcpStreamState {
  AsyncMutex lock;
  Receiver<Chunk> rx;  // under `lock`
};
struct TcpStreamValue {
  std::shared_ptr<TcpStreamState> state;
};

PyObject* tcp_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_tcp_client_object(type, args, kwargs, "PyTcpClient");
}

PyObject* tcp_client_start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"start_data_stream", "PyTcpClient", {"py_parser"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    SharedRef<TcpClientValue> me = receiver<TcpClientValue>(cls_PyTcpClient, self);
    auto client = me->client;
    // The parser's dispatch is shared here, before the awaitable exists: one
    // that starts now sees everything from this call on. Without a running
    // loop, or when the connection is up already, the sink is dropped again,
    // and its share of the dispatch with it.
    TcpClient::set_feed_hold_for_test(environment::feed_hold());
    auto sub = client->subscribe(start_parser_feed(a[0]));
    auto place = client->reserve();
    return spawn(TcpClient::start_data_stream(client, std::move(sub), std::move(place)), Unit::None);
  });
}

PyObject* tcp_client_send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return async_guard([&] {
    static const Params params{"send_command", "PyTcpClient", {"msg_id", "data"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    const auto msg_id = arg<std::uint32_t>(a[0], "msg_id");
    auto data = arg<BytesArg>(a[1], "data");
    SharedRef<TcpClientValue> me = receiver<TcpClientValue>(cls_PyTcpClient, self);
    std::vector<std::uint8_t> bytes(data.data.begin(), data.data.end());
    return spawn(TcpClient::send_command(me->client, me->client->reserve(), msg_id, std::move(bytes)));
  });
}

ClassSpec tcp_client_spec() {
  ClassSpec s = spec_for<TcpClientValue>();
  s.ctor = &tcp_client_new;
  s.methods = {
      method("start_data_stream", "py_parser", &tcp_client_start_data_stream,
             METH_FASTCALL | METH_KEYWORDS),
      method("send_command", "msg_id, data", &tcp_client_send_command, METH_FASTCALL | METH_KEYWORDS),
  };
  return s;
}

asio::awaitable<Chunk> next_chunk(std::shared_ptr<TcpStreamState> state) {
  auto guard = co_await state->lock.lock();
  auto r = co_await state->rx.recv();
  // A closed channel and a receiver that fell behind end the same way; after
  // a lag the next call goes on with the oldest chunk still held.
  if (!r.item) throw Error("Stream ended unexpectedly");
  RDZ_DEBUG(kStreamTarget, "Received data: [{}]", fmt::join(*r.item, ", "));
  co_return *r.item;
}

PyObject* tcp_stream_aiter(PyObject* self) {
  return guard([&] {
    SharedRef<TcpStreamValue> me = receiver<TcpStreamValue>(cls_PyTcpStream, self);
    Py_INCREF(self);
    return self;
  });
}

PyObject* tcp_stream_anext(PyObject* self) {
  return async_guard([&] {
    auto state = [&] {
      ExclusiveRef<TcpStreamValue> me = receiver_mut<TcpStreamValue>(cls_PyTcpStream, self);
      return me->state;
    }();
    return spawn(next_chunk(std::move(state)));
  });
}

ClassSpec tcp_stream_spec() {
  ClassSpec s = spec_for<TcpStreamValue>();
  s.slots = {{Py_am_aiter, reinterpret_cast<void*>(&tcp_stream_aiter)},
             {Py_am_anext, reinterpret_cast<void*>(&tcp_stream_anext)}};
  return s;
}

}  // namespace

PyObject* new_tcp_client_object(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* class_name) {
  return guard([&] {
    const Params params{"__new__", class_name, {"addr", "port"}, 2};
    const auto a = bind<2>(params, args, kwargs);
    const auto addr = arg<std::string>(a[0], "addr");
    const auto port = arg<std::uint16_t>(a[1], "port");
    const auto ip = utils::parse_ip_literal(addr);
    if (!ip) {
      PyErr_SetString(PyExc_ValueError, ("Invalid IP address: " + base::shown_name(addr)).c_str());
      throw PythonError();
    }
    return new_instance(type, TcpClientValue{TcpClient::create(*ip, port)});
  });
}

PyClass cls_PyTcpClient{"PyTcpClient", "(addr, port)", &tcp_client_spec};
PyClass cls_PyTcpStream{"PyTcpStream", nullptr, &tcp_stream_spec};

PyObject* new_tcp_stream(Receiver<Chunk> rx) {
  auto state = std::make_shared<TcpStreamState>();
  state->rx = std::move(rx);
  return wrap(cls_PyTcpStream, TcpStreamValue{std::move(state)});
}

}  // namespace rdz::py
