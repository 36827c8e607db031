// Probes for the TCP classes: a PyTcpStream (which no operation of the module
// hands out) over a client's chunks or over a channel the probe fills, and the
// logged send that the cap's lead-off callback uses.
#include <string>
#include <utility>
#include <vector>

#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/module_tree.hpp"
#include "python/tcp_client.hpp"

namespace rdz::probe {
namespace {

using namespace rdz::py;
using utils::Chunk;
using utils::TcpClient;

std::shared_ptr<TcpClient> client_of(PyObject* obj) {
  SharedRef<TcpClientValue> ref = arg_ref<TcpClientValue>(cls_PyTcpClient, obj, "client");
  return ref->client;
}

// tcp_connect(client): connects with a receive task that drops its chunks.
PyObject* tcp_connect(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"tcp_connect", nullptr, {"client"}, 1};
  return guard([&] {
    auto a = bind<1>(p, args, n, kw);
    auto client = client_of(a[0]);
    auto sub = client->subscribe([](std::span<const std::uint8_t>) {});
    return spawn(TcpClient::start_data_stream(client, std::move(sub), client->reserve()), Unit::None);
  });
}

// tcp_stream(client): a PyTcpStream over the chunks of the client's live (or next) connection.
PyObject* tcp_stream(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"tcp_stream", nullptr, {"client"}, 1};
  return guard([&] {
    auto a = bind<1>(p, args, n, kw);
    return new_tcp_stream(client_of(a[0])->new_chunk_receiver());
  });
}

// tcp_connected(client): whether a connection is live.
PyObject* tcp_connected(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"tcp_connected", nullptr, {"client"}, 1};
  return guard([&] {
    auto a = bind<1>(p, args, n, kw);
    return to_python(client_of(a[0])->connected());
  });
}

// tcp_logged_send(client, msg_id, data): the detached send of the lead-off callback.
PyObject* tcp_logged_send(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"tcp_logged_send", nullptr, {"client", "msg_id", "data"}, 3};
  return guard([&] {
    auto a = bind<3>(p, args, n, kw);
    auto client = client_of(a[0]);
    const auto msg_id = arg<std::uint32_t>(a[1], "msg_id");
    auto data = arg<BytesArg>(a[2], "data");
    std::vector<std::uint8_t> bytes(data.data.begin(), data.data.end());
    TcpClient::spawn_logged_send(client, [msg_id, bytes] { return std::make_pair(msg_id, bytes); });
    return none();
  });
}

// tcp_stream_over(chunks, close): a PyTcpStream whose channel already holds
// `chunks` (16384 slots, so more make it lag); with `close` its sender is gone.
PyObject* tcp_stream_over(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"tcp_stream_over", nullptr, {"chunks", "close"}, 2};
  return guard([&] {
    auto a = bind<2>(p, args, n, kw);
    auto chunks = arg<std::vector<BytesArg>>(a[0], "chunks");
    const bool close = arg<bool>(a[1], "close");
    // Kept open for the process when asked: the stream must not end.
    static auto* open_senders = new std::vector<Sender<Chunk>>;
    auto [tx, rx] = broadcast<Chunk>(TcpClient::kChunkSlots);
    for (const auto& c : chunks) tx.send(Chunk(c.data.begin(), c.data.end()));
    if (!close) open_senders->push_back(std::move(tx));
    return new_tcp_stream(std::move(rx));
  });
}

const FunctionDef fns[] = {
    function("tcp_connect", "(client)", &tcp_connect),
    function("tcp_stream", "(client)", &tcp_stream),
    function("tcp_connected", "(client)", &tcp_connected),
    function("tcp_logged_send", "(client, msg_id, data)", &tcp_logged_send),
    function("tcp_stream_over", "(chunks, close)", &tcp_stream_over),
};

}  // namespace

extern const ModuleContents transports_contents;
const ModuleContents transports_contents{{&cls_PyTcpClient},
                                         {&fns[0], &fns[1], &fns[2], &fns[3], &fns[4]}};

}  // namespace rdz::probe
