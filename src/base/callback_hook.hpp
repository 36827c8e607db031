#pragma once
// Native entry points to the Python callback slots. Native data paths (the
// cap's and the kit's handlers) call has()/deliver() without knowing Python;
// the Python layer installs the two functions once, at module start. Until
// then has() is false and deliver() does nothing.
//
// deliver() may be called from any thread without the interpreter lock and
// without holding a lock that a Python thread may wait on. It returns at once:
// the installed function queues the call for a delivery thread of that slot's
// own, so a data path never waits for the callable. Each slot gets its own
// hook object (msg_resp_hook() below; add one per slot the same way).
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace rdz::base {

template <class... Args>
class CallbackHook {
 public:
  using HasFn = bool (*)();
  using DeliverFn = void (*)(Args...);

  void install(HasFn has, DeliverFn deliver) noexcept {
    deliver_.store(deliver, std::memory_order_release);
    has_.store(has, std::memory_order_release);
  }
  bool has() const {
    HasFn f = has_.load(std::memory_order_acquire);
    return f != nullptr && f();
  }
  void deliver(Args... args) const {
    if (DeliverFn f = deliver_.load(std::memory_order_acquire)) f(std::move(args)...);
  }

 private:
  std::atomic<HasFn> has_{nullptr};
  std::atomic<DeliverFn> deliver_{nullptr};
};

// The message-response slot: (device id, JSON text).
using MsgRespHook = CallbackHook<std::string, std::string>;
MsgRespHook& msg_resp_hook();

// The impedance-data slot: (the lead-off check the result belongs to, chip,
// the 32 impedances in kilo-ohms).
using ImpDataHook = CallbackHook<std::uint64_t, std::uint8_t, std::array<float, 32>>;
ImpDataHook& imp_data_hook();

}  // namespace rdz::base
