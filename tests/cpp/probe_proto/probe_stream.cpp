// The parser classes for tests: MessageParser, MsgType, MessageStream and a
// way to get a MessageStream, which no operation of the module hands out.
#include "python/binder.hpp"
#include "python/catalogue.hpp"
#include "python/message_parser.hpp"
#include "python/module_tree.hpp"

namespace rdz::probe {
namespace {

using namespace rdz::py;

// message_stream(parser): a MessageStream sharing the parser's own subscription.
PyObject* message_stream(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"message_stream", nullptr, {"parser"}, 1};
  return guard([&] {
    auto a = bind<1>(p, args, n, kw);
    SharedRef<MessageParserValue> parser = arg_ref<MessageParserValue>(cls_MessageParser, a[0], "parser");
    return new_message_stream(parser->stream);
  });
}

const FunctionDef fns[] = {function("message_stream", "(parser)", &message_stream)};

}  // namespace

extern const ModuleContents stream_contents;
const ModuleContents stream_contents{{&cls_MsgType, &cls_MessageParser, &cls_MessageStream}, {&fns[0]}};

}  // namespace rdz::probe
