// wendle.start_scan and wendle.stop_scan: finding caps by mDNS.
#include <optional>
#include <string>
#include <utility>

#include "base/thread_exit.hpp"
#include "python/bridge.hpp"
#include "python/catalogue.hpp"
#include "utils/mdns.hpp"

namespace rdz::py {

namespace {

// Arguments are bound inside async_guard, before spawn, so a bad argument fails before any scan
// task is made.
PyObject* start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return async_guard([&] {
    // with_sn is optional and nothing is required, so start_scan() binds it as absent.
    static const Params params{"start_scan", nullptr, {"with_sn"}, 0};
    const auto a = bind<1>(params, args, nargs, kwnames);
    auto with_sn = arg<std::optional<std::string>>(a[0], "with_sn");
    // Each found (address, port) pair is handed to Python as a 2-tuple.
    return spawn(mdns::wendle_start_scan_task(std::move(with_sn), mdns::reserve_mdns_daemon()), [](std::pair<std::string, std::uint16_t>& found) {
      PyObject* addr = to_python(found.first);
      PyObject* port = nullptr;
      try {
        // If the port fails to convert, the address reference is dropped before rethrowing.
        port = to_python(found.second);
      } catch (...) {
        rethrow_thread_exit();
        Py_DECREF(addr);
        throw;
      }
      // PyTuple_Pack takes its own references, so both locals are released whether or not it
      // succeeded; check then throws on null.
      PyObject* tuple = PyTuple_Pack(2, addr, port);
      Py_DECREF(addr);
      Py_DECREF(port);
      return check(tuple);
    });
  });
}

PyObject* stop_scan(PyObject*, PyObject*) {
  // Resolves to None once the stop task finishes.
  return async_guard([&] { return spawn(mdns::wendle_stop_scan_task(mdns::reserve_mdns_daemon()), Unit::None); });
}

}  // namespace

const FunctionDef fn_wendle_start_scan = function("start_scan", "(with_sn=None)", &start_scan);
const FunctionDef fn_wendle_stop_scan = function("stop_scan", "()", &stop_scan);

}  // namespace rdz::py
