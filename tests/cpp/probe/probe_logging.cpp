// Probes for the logging bridge: records from native threads and from a
// thread with a pending Python exception.
#include <atomic>
#include <thread>
#include <vector>

#include "python/binder.hpp"
#include "python/gil.hpp"
#include "python/module_tree.hpp"
#include "base/log.hpp"

namespace rdz::probe {

namespace {

std::atomic<int> g_formatted{0};

struct Counted {};

}  // namespace
}  // namespace rdz::probe

template <>
struct fmt::formatter<rdz::probe::Counted> : fmt::formatter<int> {
  auto format(rdz::probe::Counted, format_context& ctx) const {
    return fmt::formatter<int>::format(++rdz::probe::g_formatted, ctx);
  }
};

namespace rdz::probe {
namespace {

using namespace rdz::py;

log::Level level_of(int l) { return static_cast<log::Level>(l); }

// log_from_threads(threads, records, level, target): native threads log while
// the calling thread waits for them with the interpreter lock released.
PyObject* log_from_threads(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Params p{"log_from_threads", nullptr, {"threads", "records", "level", "target"}, 4};
  return guard([&] {
    auto a = bind<4>(p, args, n, kw);
    auto threads = arg<std::uint32_t>(a[0], "threads");
    auto records = arg<std::uint32_t>(a[1], "records");
    auto level = level_of(arg<int>(a[2], "level"));
    auto target = arg<std::string>(a[3], "target");
    without_gil([&] {
      std::vector<std::thread> pool;
      for (std::uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          for (std::uint32_t i = 0; i < records; ++i)
            RDZ_LOG(level, target, "thread {} record {} #{}", t, i, Counted{});
        });
      for (auto& th : pool) th.join();
    });
    return to_python(g_formatted.load());
  });
}

// Logs with a Python exception pending; returns that exception, still pending.
PyObject* log_with_pending_error(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_KeyError, "kept");
  RDZ_WARN("ra_duvuvi_zaz::probe", "while an error is pending");
  return nullptr;
}

PyObject* log_without_line(PyObject*, PyObject*) {
  log::dispatch(log::Level::Warn, "ra_duvuvi_zaz::probe", "no line", nullptr, 0);
  return none();
}

const FunctionDef fns[] = {
    function("log_from_threads", "(threads, records, level, target)", &log_from_threads),
    function("log_with_pending_error", "()", &log_with_pending_error),
    function("log_without_line", "()", &log_without_line),
};

}  // namespace

extern const rdz::py::ModuleContents logging_contents;
const rdz::py::ModuleContents logging_contents{{}, {&fns[0], &fns[1], &fns[2]}};

}  // namespace rdz::probe
