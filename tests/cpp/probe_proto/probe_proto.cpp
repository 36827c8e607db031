// Probes for the protobuf codec: the Python tests hand in bytes that an
// independent implementation produced, and get back what our strict decoder,
// canonical encoder, JSON writer and text writer make of them. The message
// type is picked by its full schema name ("wendle_proto.AppBle").
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include <memory>
#include <span>
#include <string>

#include "orvex.pb.h"
#include "pasko.pb.h"
#include "proto/json.hpp"
#include "proto/text.hpp"
#include "proto/wire.hpp"
#include "python/binder.hpp"
#include "python/errors.hpp"
#include "python/module_tree.hpp"
#include "base/error.hpp"
#include "wendle.pb.h"

namespace rdz::probe {
namespace {

using namespace rdz::py;
namespace pb = google::protobuf;

// Naming one type of each schema keeps its generated code linked in, so the
// generated pool knows every message of the three families.
void link_schemas() {
  static const bool linked = [] {
    (void)orvex_proto::UAppToMtr::descriptor();
    (void)wendle_proto::AppBle::descriptor();
    (void)pasko_proto::AppSensor::descriptor();
    return true;
  }();
  (void)linked;
}

std::unique_ptr<pb::Message> decoded(const std::string& type_name, const std::string& data) {
  link_schemas();
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
  if (d == nullptr) throw Error("Unknown message type " + type_name);
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  if (auto err = proto::decode_message(std::span<const std::uint8_t>(bytes, data.size()), *m))
    throw Error(err->text());
  return m;
}

// proto_encode(type_name, data): decodes strictly, re-encodes canonically.
PyObject* proto_encode(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"proto_encode", nullptr, {"type_name", "data"}, 2};
  return guard([&] {
    auto a = bind<2>(p, args, n, kw);
    auto m = decoded(arg<std::string>(a[0], "type_name"), arg<BytesArg>(a[1], "data").data);
    return to_python(proto::encode_message(*m));
  });
}

// proto_decode_error(type_name, data): the decode error's text, or None.
PyObject* proto_decode_error(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"proto_decode_error", nullptr, {"type_name", "data"}, 2};
  return guard([&] {
    auto a = bind<2>(p, args, n, kw);
    try {
      (void)decoded(arg<std::string>(a[0], "type_name"), arg<BytesArg>(a[1], "data").data);
    } catch (const Error& e) {
      return to_python(std::string(e.what()));
    }
    return none();
  });
}

// proto_json(type_name, data): the JSON form; RuntimeError with the writer's
// message when it fails.
PyObject* proto_json(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"proto_json", nullptr, {"type_name", "data"}, 2};
  return guard([&] {
    auto a = bind<2>(p, args, n, kw);
    auto m = decoded(arg<std::string>(a[0], "type_name"), arg<BytesArg>(a[1], "data").data);
    auto r = proto::to_json(*m);
    if (r.error) throw Error(r.error->message);
    return to_python(r.json);
  });
}

// proto_text(type_name, data, multiline): the text form.
PyObject* proto_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"proto_text", nullptr, {"type_name", "data", "multiline"}, 3};
  return guard([&] {
    auto a = bind<3>(p, args, n, kw);
    auto m = decoded(arg<std::string>(a[0], "type_name"), arg<BytesArg>(a[1], "data").data);
    const bool multi = arg<bool>(a[2], "multiline");
    return to_python(proto::to_text(*m, multi ? proto::Layout::MultiLine : proto::Layout::OneLine));
  });
}

const FunctionDef fns[] = {
    function("proto_encode", "(type_name, data)", &proto_encode),
    function("proto_decode_error", "(type_name, data)", &proto_decode_error),
    function("proto_json", "(type_name, data)", &proto_json),
    function("proto_text", "(type_name, data, multiline)", &proto_text),
};

}  // namespace

extern const rdz::py::ModuleContents proto_contents;
const rdz::py::ModuleContents proto_contents{{}, {&fns[0], &fns[1], &fns[2], &fns[3]}};

}  // namespace rdz::probe
