#include "wendle/blocking.hpp"

#include <atomic>

namespace rdz::wendle {

namespace {
std::atomic<void* (*)()> g_suspend{nullptr};
std::atomic<void (*)(void*)> g_resume{nullptr};

bool try_lock_both(ProcessMutex& first, ProcessMutex* second) {
  if (!first.try_lock()) return false;
  if (second == nullptr || second->try_lock()) return true;
  first.unlock();
  return false;
}

void lock_both(ProcessMutex& first, ProcessMutex* second) {
  first.lock();
  if (second != nullptr) second->lock();
}

void unlock_both(ProcessMutex& first, ProcessMutex* second) {
  if (second != nullptr) second->unlock();
  first.unlock();
}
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

void lock_blocking(ProcessMutex& first, ProcessMutex* second) {
  if (try_lock_both(first, second)) return;
  auto* suspend = g_suspend.load();
  auto* resume = g_resume.load();
  void* token = suspend != nullptr ? suspend() : nullptr;
  if (token == nullptr || resume == nullptr) {
    lock_both(first, second);  // no interpreter lock to give back
    return;
  }
  for (;;) {
    // Wait until the holders are done, then let go before taking the
    // interpreter lock back: taking it may park this thread for good.
    lock_both(first, second);
    unlock_both(first, second);
    resume(token);
    if (try_lock_both(first, second)) return;
    token = suspend();
  }
}

}  // namespace rdz::wendle
