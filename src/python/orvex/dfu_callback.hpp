#pragma once
// The upgrade's callables: any Python object, held for as long as the upgrade
// reports to it. State reports and progress reports each go to a delivery
// lane of their own (one thread per kind, bounded, the oldest report dropped
// with an error record when full): a callable gets them one at a time, in
// report order, with the interpreter lock, never on a runtime worker; the
// upgrade never waits for them.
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
