#include "python/orvex/dfu_callback.hpp"

#include <memory>

#include "base/log.hpp"
#include "orvex/ops/frame.hpp"
#include "python/callbacks.hpp"
#include "python/gil.hpp"
#include "python/module_thread_call.hpp"
#include "python/py_ref.hpp"
#include "runtime/lane.hpp"

namespace rdz::py {

namespace {

using rdz::orvex::DfuState;

// Made as the library loads, like the callback slots. One lane per kind of
// report: a slow state callable holds up neither the progress reports nor
// the transfer, which only queues.
runtime::Lane& g_state_lane = runtime::Lane::create("dfu-state");
runtime::Lane& g_progress_lane = runtime::Lane::create("dfu-progress");

class PyDfuCallback final : public rdz::orvex::dfu::CallbackHandle,
                            public std::enable_shared_from_this<PyDfuCallback> {
 public:
  explicit PyDfuCallback(PyRef obj) : obj_(std::make_shared<PyRef>(std::move(obj))) {}

  // The upgrade's end may drop the last reference on a worker, which must not
  // take the interpreter lock: the callable, and all it closes over, goes on
  // the state lane then, not at the next call into the module.
  ~PyDfuCallback() override {
    if (PyGILState_Check()) return;  // obj_ goes now
    g_state_lane.post([obj = std::move(obj_)] {
      NativeGil gil;  // none once the exit began: the reference is left then
      if (gil) obj->reset();
    });
  }

  void deliver_state(std::uint8_t slave_id, DfuState state) override {
    const long value = static_cast<long>(state);
    post(g_state_lane, [value] { return PyLong_FromLong(value); }, slave_id);
  }
  void deliver_progress(std::uint8_t slave_id, float progress) override {
    const double value = progress;
    post(g_progress_lane, [value] { return PyFloat_FromDouble(value); }, slave_id);
  }

 private:
  template <class Make>
  void post(runtime::Lane& lane, Make make, std::uint8_t slave_id) {
    lane.post([self = shared_from_this(), make, slave_id] { self->call(make, slave_id); });
  }

  template <class Make>
  void call(Make make, std::uint8_t slave_id) {
    NativeGil gil;
    if (!gil) return;  // interpreter exit began
    PyObject* args = Py_BuildValue("(iN)", static_cast<int>(slave_id), make());
    call_python(
        [&] {
          PyObject* result = args ? PyObject_Call(obj_->get(), args, nullptr) : nullptr;
          Py_XDECREF(args);
          return result;
        },
        [] {
          const std::string text = callback_detail::take_error_debug();
          RDZ_ERROR(rdz::orvex::ops::kClientTarget, "Failed to call Python callback: {}", text);
        });
  }

  std::shared_ptr<PyRef> obj_;  // shared with the job that drops it
};

}  // namespace

rdz::orvex::dfu::SharedCallback make_dfu_callback(PyObject* obj) {
  return std::make_shared<PyDfuCallback>(PyRef::borrow(obj));
}

}  // namespace rdz::py
