// MessageParser (feed bytes, start dispatches) and MessageStream (an
// asynchronous iterator over decoded messages as JSON bytes).
#include "python/message_parser.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "pasko/message_handler.hpp"
#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "python/enum_map.hpp"
#include "python/environment.hpp"
#include "python/parser_feed.hpp"
#include "utils/message_dispatch.hpp"
#include "wendle/message_handler.hpp"

namespace rdz::py {

namespace {

struct MessageStreamValue {
  std::shared_ptr<SubscriptionStream> stream;
};

// The device layers' handlers, which every dispatch of the module hands cap
// and kit messages to.
constexpr utils::FamilyHandlers kDeviceHandlers{&wendle::handle_wendle_message, &pasko::handle_pasko_message};

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Params params{"__new__", "MessageParser", {"device_id", "msg_type"}, 2};
    const auto a = bind<2>(params, args, kwargs);
    auto device_id = arg<std::string>(a[0], "device_id");
    const auto msg_type = arg<proto::MsgType>(a[1], "msg_type");
    proto::MessageParser parser(std::move(device_id), msg_type);
    auto stream = std::make_shared<SubscriptionStream>();
    stream->rx = parser.subscribe();
    return new_instance(type, MessageParserValue{std::move(parser), std::move(stream),
                                                 utils::ParserDispatch(kDeviceHandlers)});
  });
}

PyObject* parser_receive_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"receive_data", "MessageParser", {"data"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    const auto data = arg<BytesArg>(a[0], "data");
    ExclusiveRef<MessageParserValue> me = receiver_mut<MessageParserValue>(cls_MessageParser, self);
    me->parser.receive_data(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data.data()), data.data.size()));
    return none();
  });
}

asio::awaitable<void> keep_dispatch(utils::ParserDispatch::Share share) {
  std::move(share).keep();
  co_return;
}

PyObject* parser_start_message_stream(PyObject* self, PyObject*) {
  return async_guard([&] {
    // The dispatch runs on the pool: the process's first call builds it here.
    bridge_detail::runtime_executor();
    // Shared here, in the calling thread: a dispatch that starts now sees
    // everything published from this call on, and one already running (an
    // earlier start's, a transport's) goes on alone. Without a running loop
    // the share is dropped with the unspawned operation, and a dispatch it
    // started ends having handled nothing.
    utils::ParserDispatch::Share share = [&] {
      SharedRef<MessageParserValue> me = receiver<MessageParserValue>(cls_MessageParser, self);
      return me->dispatch.share(me->parser);
    }();
    return spawn(keep_dispatch(std::move(share)), Unit::None);
  });
}

ClassSpec parser_spec() {
  ClassSpec s = spec_for<MessageParserValue>();
  s.ctor = &parser_new;
  s.methods = {
      method("receive_data", "data", &parser_receive_data, METH_FASTCALL | METH_KEYWORDS),
      method("start_message_stream", "", &parser_start_message_stream, METH_NOARGS),
  };
  return s;
}

asio::awaitable<std::vector<std::uint8_t>> next_message(std::shared_ptr<SubscriptionStream> stream) {
  auto held = co_await stream->lock.lock();
  for (;;) {
    auto r = stream->rx.try_recv();
    if (r.item) {
      auto json = r.item->message.to_json(proto::Secrets::Shown);
      if (json.error) throw Error(json.error->text());
      co_return std::vector<std::uint8_t>(json.json.begin(), json.json.end());
    }
    if (r.lagged) throw Error(fmt::format("Lagged({})", r.lagged));
    if (r.closed) throw Error("Stream ended unexpectedly");
    co_await stream->rx.async_wait(asio::use_awaitable);
  }
}

PyObject* stream_aiter(PyObject* self) {
  return guard([&] {
    SharedRef<MessageStreamValue> me = receiver<MessageStreamValue>(cls_MessageStream, self);
    Py_INCREF(self);
    return self;
  });
}

PyObject* stream_anext(PyObject* self) {
  return async_guard([&] {
    auto stream = [&] {
      ExclusiveRef<MessageStreamValue> me = receiver_mut<MessageStreamValue>(cls_MessageStream, self);
      return me->stream;
    }();
    return spawn(next_message(std::move(stream)));
  });
}

ClassSpec stream_spec() {
  ClassSpec s = spec_for<MessageStreamValue>();
  s.slots = {{Py_am_aiter, reinterpret_cast<void*>(&stream_aiter)},
             {Py_am_anext, reinterpret_cast<void*>(&stream_anext)}};
  return s;
}

}  // namespace

PyClass cls_MessageParser{"MessageParser", "(device_id, msg_type)", &parser_spec};
PyClass cls_MessageStream{"MessageStream", nullptr, &stream_spec};

namespace {
ChunkSink feed_parser(PyObject* py_parser) {
  if (!cls_MessageParser.is_instance(py_parser))
    throw_conversion_error(py_parser, cls_MessageParser.name(), "py_parser");
  // The dispatch runs on the pool: the process's first call builds it here,
  // through the bridge (which reads its size), before the parser is borrowed.
  bridge_detail::runtime_executor();
  utils::set_dispatch_hold_for_test(environment::dispatch_hold());
  ExclusiveRef<MessageParserValue> me = arg_mut<MessageParserValue>(cls_MessageParser, py_parser, "py_parser");
  return utils::feed_with_dispatch(me->dispatch, me->parser).sink;
}
}  // namespace

void install_parser_feed() { set_parser_feed(&feed_parser); }

PyObject* new_message_stream(std::shared_ptr<SubscriptionStream> stream) {
  return wrap(cls_MessageStream, MessageStreamValue{std::move(stream)});
}

}  // namespace rdz::py
