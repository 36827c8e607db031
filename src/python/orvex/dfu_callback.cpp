#include "python/orvex/dfu_callback.hpp"

#include <asio.hpp>

#include <memory>

#include "base/log.hpp"
#include "orvex/ops/frame.hpp"
#include "python/bridge.hpp"
#include "python/callbacks.hpp"
#include "python/gil.hpp"
#include "python/module_thread_call.hpp"
#include "python/py_ref.hpp"

namespace rdz::py {

namespace {

using rdz::orvex::DfuState;

class PyDfuCallback final : public rdz::orvex::dfu::CallbackHandle,
                            public std::enable_shared_from_this<PyDfuCallback> {
 public:
  explicit PyDfuCallback(PyRef obj)
      : obj_(std::move(obj)), queue_(asio::make_strand(asio::any_io_executor(bridge_detail::runtime_executor()))) {}

  // The upgrade's end (or its failed start) drops the last reference, on a
  // worker: the callable, and all it closes over, go now, not at the next
  // call into the module. No native mutex is held where that happens.
  ~PyDfuCallback() override {
    NativeGil gil;  // none once the exit began: the reference is left then
    obj_.reset();
  }

  void deliver_state(std::uint8_t slave_id, DfuState state) override {
    const long value = static_cast<long>(state);
    post([slave_id, value] { return PyLong_FromLong(value); }, slave_id);
  }
  void deliver_progress(std::uint8_t slave_id, float progress) override {
    const double value = progress;
    post([value] { return PyFloat_FromDouble(value); }, slave_id);
  }

 private:
  // The strand is the queue: one report at a time, in the order posted.
  template <class Make>
  void post(Make make, std::uint8_t slave_id) {
    asio::post(queue_, [self = shared_from_this(), make, slave_id] { self->call(make, slave_id); });
  }

  template <class Make>
  void call(Make make, std::uint8_t slave_id) {
    NativeGil gil;
    if (!gil) return;  // interpreter exit began
    PyObject* args = Py_BuildValue("(iN)", static_cast<int>(slave_id), make());
    call_python(
        [&] {
          PyObject* result = args ? PyObject_Call(obj_.get(), args, nullptr) : nullptr;
          Py_XDECREF(args);
          return result;
        },
        [] {
          const std::string text = callback_detail::take_error_debug();
          RDZ_ERROR(rdz::orvex::ops::kClientTarget, "Failed to call Python callback: {}", text);
        });
  }

  PyRef obj_;
  asio::strand<asio::any_io_executor> queue_;
};

}  // namespace

rdz::orvex::dfu::SharedCallback make_dfu_callback(PyObject* obj) {
  return std::make_shared<PyDfuCallback>(PyRef::borrow(obj));
}

}  // namespace rdz::py
