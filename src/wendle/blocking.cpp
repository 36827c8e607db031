#include "wendle/blocking.hpp"

#include <atomic>

namespace rdz::wendle {

namespace {
std::atomic<void* (*)()> g_suspend{nullptr};
std::atomic<void (*)(void*)> g_resume{nullptr};
}  // namespace

void set_blocking_hooks(BlockingHooks hooks) noexcept {
  g_resume.store(hooks.resume);
  g_suspend.store(hooks.suspend);
}

void lock_blocking(std::mutex& m) {
  if (m.try_lock()) return;
  auto* suspend = g_suspend.load();
  auto* resume = g_resume.load();
  void* token = suspend != nullptr ? suspend() : nullptr;
  m.lock();
  if (token != nullptr && resume != nullptr) resume(token);
}

}  // namespace rdz::wendle
