// The native write entry of the BLE layer, reached from Python tests until the
// cap's commands call it; and connects and disconnects with the layer's test
// seam, which widens the window between a failed set-up and its clean-up. The
// probe carries its own copy of the layer, so it also chooses its own adapter
// and keeps its own record of the connection states.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ble/bus.hpp"
#include "ble/central.hpp"
#include "ble/core.hpp"
#include "ble/write.hpp"
#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/gil.hpp"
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

template <asio::awaitable<void> (*Op)(std::string)>
PyObject* with_id(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    Params p{name, nullptr, {"id"}, 1};
    auto bound = bind<1>(p, args, nargs, kwnames);
    return spawn_on(ble::Bus::executor(), Op(arg<std::string>(bound[0], "id")), Unit::EmptyTuple);
  });
}

PyObject* ble_connect(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return with_id<&ble::connect_ble>("ble_connect", a, n, kw);
}
PyObject* ble_disconnect(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return with_id<&ble::disconnect_ble>("ble_disconnect", a, n, kw);
}

PyObject* ble_pause_before_undo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Params p{"ble_pause_before_undo", nullptr, {"seconds"}, 1};
    auto bound = bind<1>(p, args, nargs, kwnames);
    const std::chrono::duration<double> pause(arg<double>(bound[0], "seconds"));
    ble::set_undo_pause_for_test(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    return none();
  });
}

// The connection states this copy of the layer reported, in delivery order.
// Leaked: a delivery thread may still add to it at exit.
std::mutex g_states_mutex;
std::vector<std::pair<std::string, int>>& g_states = *new std::vector<std::pair<std::string, int>>;

PyObject* ble_record_connection_states(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    without_gil([] {
      std::lock_guard lk(g_states_mutex);
      g_states.clear();
    });
    ble::core::set_connection_state_callback([](std::string id, ble::ConnectionState s) {
      std::lock_guard lk(g_states_mutex);
      g_states.emplace_back(std::move(id), static_cast<int>(s));
    });
    return none();
  });
}

PyObject* ble_connection_states(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    const auto seen = without_gil([] {
      std::lock_guard lk(g_states_mutex);
      return g_states;
    });
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (const auto& [id, s] : seen) {
      PyObject* item = Py_BuildValue("(si)", id.c_str(), s);
      if (item == nullptr || PyList_Append(list, item) != 0) {
        Py_XDECREF(item);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(item);
    }
    return list;
  });
}

const FunctionDef fns[] = {
    function("ble_init_adapter", "()", &ble_init_adapter),
    function("ble_write_value", "(id, data, without_response)", &ble_write_value),
    function("ble_connect", "(id)", &ble_connect),
    function("ble_disconnect", "(id)", &ble_disconnect),
    function("ble_pause_before_undo", "(seconds)", &ble_pause_before_undo),
    function("ble_record_connection_states", "()", &ble_record_connection_states),
    function("ble_connection_states", "()", &ble_connection_states),
};

}  // namespace

extern const rdz::py::ModuleContents ble_contents;
const rdz::py::ModuleContents ble_contents{{}, {&fns[0], &fns[1], &fns[2], &fns[3], &fns[4], &fns[5], &fns[6]}};

}  // namespace rdz::probe
