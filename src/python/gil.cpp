#include "python/gil.hpp"

#include "python/py_ref.hpp"
#include "python/shutdown.hpp"

namespace rdz::py {

NativeGil::NativeGil() {
  if (interpreter_exiting() || !Py_IsInitialized()) return;
  state_ = PyGILState_Ensure();
  held_ = true;
  apply_pending_releases();
}

NativeGil::~NativeGil() {
  if (held_) PyGILState_Release(state_);
}

void* suspend_gil() noexcept {
  if (!Py_IsInitialized() || PyGILState_Check() == 0) return nullptr;
  return PyEval_SaveThread();
}

void resume_gil(void* token) noexcept {
  if (token != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(token));
}

}  // namespace rdz::py
