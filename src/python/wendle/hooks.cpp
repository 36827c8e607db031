// What the cap's native data paths need of Python: giving up the interpreter
// lock while a Python thread waits for a cap mutex, and the impedance-data
// callback, delivered on a lane of its own. Installed when the module is loaded.
#include <Python.h>

#include "python/callbacks.hpp"
#include "python/gil.hpp"
#include "python/wendle/hooks.hpp"
#include "wendle/blocking.hpp"
#include "wendle/leadoff.hpp"
#include "base/callback_hook.hpp"
#include "runtime/lane.hpp"

namespace rdz::py {

namespace {

// Made as the library loads, like the slots: lead-off processing only queues,
// the callable runs here, never on a worker.
runtime::Lane& g_imp_data_lane = runtime::Lane::create("imp-data");

bool has_imp_data() { return has_imp_data_callback(); }

// The callable is read from the slot when the call runs, and a result whose
// check has ended since is dropped. The second test is made with the
// interpreter lock held, next to reading the callable: a stop ends the check
// and empties the slot while it holds that lock, so a callable set after the
// stop never gets a result of the stopped check.
void post_imp_data(std::uint64_t check, std::uint8_t chip, std::array<float, 32> values) {
  g_imp_data_lane.post([check, chip, values] {
    if (!wendle::leadoff_check_live(check)) return;
    imp_data_callback_slot().call([&](PyObject* fn) -> PyObject* {
      if (!wendle::leadoff_check_live(check)) {
        Py_INCREF(Py_None);
        return Py_None;
      }
      return call_with_int_list(fn, chip, values);
    });
  });
}

}  // namespace

void install_wendle_hooks() {
  rdz::wendle::set_blocking_hooks({&suspend_gil, &resume_gil});
  base::imp_data_hook().install(&has_imp_data, &post_imp_data);
}

}  // namespace rdz::py
