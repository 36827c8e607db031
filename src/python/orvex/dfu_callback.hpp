#pragma once
// The upgrade's callables: any Python object, held for as long as the upgrade
// reports to it. Each callable's reports go to a delivery lane of its own
// (a thread leased while it is held, bounded, the oldest report dropped with
// an error record when full): a callable gets them one at a time, in report
// order, with the interpreter lock, never on a runtime worker; the upgrade
// never waits for them, and one upgrade's callable never delays another's.
#include <Python.h>

#include "orvex/dfu/dfu_ctx.hpp"
#include "python/binder.hpp"

namespace rdz::py {

// A new handle around `obj` (interpreter lock held).
rdz::orvex::dfu::SharedCallback make_dfu_callback(PyObject* obj);

template <>
struct Converter<rdz::orvex::dfu::SharedCallback> {
  static rdz::orvex::dfu::SharedCallback convert(PyObject* obj, const char*) {
    return make_dfu_callback(obj);
  }
};

}  // namespace rdz::py
