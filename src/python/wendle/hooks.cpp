// What the cap's native data paths need of Python: giving up the interpreter
// lock while a Python thread waits for a cap mutex, and the impedance-data
// callback, delivered on a lane of its own. Installed when the module is loaded.
#include <Python.h>

#include "python/callbacks.hpp"
#include "python/gil.hpp"
#include "python/wendle/hooks.hpp"
#include "wendle/blocking.hpp"
#include "base/callback_hook.hpp"
#include "runtime/lane.hpp"

namespace rdz::py {

namespace {

// Made as the library loads, like the slots: lead-off processing only queues,
// the callable runs here, never on a worker.
runtime::Lane& g_imp_data_lane = runtime::Lane::create("imp-data");

bool has_imp_data() { return has_imp_data_callback(); }

// The callable is read from the slot when the call runs: one that
// stop_leadoff_check emptied gets no queued result.
void post_imp_data(std::uint8_t chip, std::array<float, 32> values) {
  g_imp_data_lane.post([chip, values] {
    imp_data_callback_slot().call([&](PyObject* fn) { return call_with_int_list(fn, chip, values); });
  });
}

}  // namespace

void install_wendle_hooks() {
  rdz::wendle::set_blocking_hooks({&suspend_gil, &resume_gil});
  base::imp_data_hook().install(&has_imp_data, &post_imp_data);
}

}  // namespace rdz::py
