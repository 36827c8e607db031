// The native write entry of the BLE layer, reached from Python tests until the
// cap's commands call it. The probe carries its own copy of the layer, so it
// also chooses its own adapter.
#include <cstdint>
#include <span>
#include <string>

#include "ble/bus.hpp"
#include "ble/central.hpp"
#include "ble/write.hpp"
#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/module_tree.hpp"

namespace rdz::probe {

namespace {

using namespace rdz::py;

PyObject* ble_init_adapter(PyObject*, PyObject*) {
  return guard([&] { return spawn_on(ble::Bus::executor(), ble::init_adapter_task(), Unit::EmptyTuple); });
}

asio::awaitable<void> write_from_pool(std::string id, std::string data, bool without_response) {
  // Runs on the bridge's pool like the cap's commands: the entry hops to the
  // BLE io thread and back.
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  co_await ble::write_value(id, std::span<const std::uint8_t>(p, data.size()), without_response);
}

PyObject* ble_write_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Params p{"ble_write_value", nullptr, {"id", "data", "without_response"}, 3};
    auto bound = bind<3>(p, args, nargs, kwnames);
    auto id = arg<std::string>(bound[0], "id");
    auto data = arg<BytesArg>(bound[1], "data");
    bool without_response = arg<bool>(bound[2], "without_response");
    return spawn(write_from_pool(std::move(id), std::move(data.data), without_response), Unit::EmptyTuple);
  });
}

const FunctionDef fns[] = {
    function("ble_init_adapter", "()", &ble_init_adapter),
    function("ble_write_value", "(id, data, without_response)", &ble_write_value),
};

}  // namespace

extern const rdz::py::ModuleContents ble_contents;
const rdz::py::ModuleContents ble_contents{{}, {&fns[0], &fns[1]}};

}  // namespace rdz::probe
