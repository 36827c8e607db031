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

// Each callable gets a lane of its own for as long as an upgrade holds it: a
// slow or blocking callable holds up only its own reports, never another
// upgrade's (or the transfer, which only queues). Lanes are leased, so their
// threads are as many as the callables held at once, not one per upgrade.
class PyDfuCallback final : public rdz::orvex::dfu::CallbackHandle,
                            public std::enable_shared_from_this<PyDfuCallback> {
 public:
  explicit PyDfuCallback(PyRef obj)
      : obj_(std::make_shared<PyRef>(std::move(obj))), lane_(runtime::Lane::lease("dfu-report")) {}

  // The upgrade's end may drop the last reference on a worker, which must not
  // take the interpreter lock: the callable, and all it closes over, goes on
  // its lane then, not at the next call into the module. The lane is free for
  // another callable once that ran.
  ~PyDfuCallback() override {
    if (!PyGILState_Check()) {
      lane_.post([obj = std::move(obj_)] {
        NativeGil gil;  // none once the exit began: the reference is left then
        if (gil) obj->reset();
      });
    }
    lane_.give_back();
  }

  void deliver_state(std::uint8_t slave_id, DfuState state) override {
    const long value = static_cast<long>(state);
    post([value] { return PyLong_FromLong(value); }, slave_id);
  }
  void deliver_progress(std::uint8_t slave_id, float progress) override {
    const double value = progress;
    post([value] { return PyFloat_FromDouble(value); }, slave_id);
  }

 private:
  template <class Make>
  void post(Make make, std::uint8_t slave_id) {
    lane_.post([self = shared_from_this(), make, slave_id] { self->call(make, slave_id); });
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
  runtime::Lane& lane_;
};

}  // namespace

rdz::orvex::dfu::SharedCallback make_dfu_callback(PyObject* obj) {
  return std::make_shared<PyDfuCallback>(PyRef::borrow(obj));
}

}  // namespace rdz::py
