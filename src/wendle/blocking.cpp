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

void run_blocking(void (*work)(void*), void* arg) {
  auto* suspend = g_suspend.load();
  auto* resume = g_resume.load();
  void* token = suspend != nullptr ? suspend() : nullptr;
  work(arg);
  if (token != nullptr && resume != nullptr) resume(token);
}

void lock_blocking(std::mutex& m) {
  if (m.try_lock()) return;
  run_blocking([](void* mutex) { static_cast<std::mutex*>(mutex)->lock(); }, &m);
}

}  // namespace rdz::wendle
