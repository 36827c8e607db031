#pragma once
// Waiting for a mutex from a thread that may hold the Python interpreter
// lock. The Python layer installs hooks that give the interpreter lock up
// while the thread waits and take it back after; native threads without it
// are unaffected. A holder of these mutexes never waits for the interpreter
// lock, so the wait always ends.
#include <mutex>

namespace rdz::wendle {

struct BlockingHooks {
  // Returns a token for `resume`, or nullptr when nothing was given up.
  void* (*suspend)() = nullptr;
  void (*resume)(void* token) = nullptr;
};

// Installed once by the Python layer, before any Python thread can wait.
void set_blocking_hooks(BlockingHooks hooks) noexcept;

// Locks `m`, giving up the interpreter lock only when the mutex is busy.
void lock_blocking(std::mutex& m);

// Runs `work` (long native work that holds no mutex of these) with the
// interpreter lock given up, if the calling thread held it.
void run_blocking(void (*work)(void*), void* arg);

// A lock_guard that waits through lock_blocking.
class BlockingLock {
 public:
  explicit BlockingLock(std::mutex& m) : m_(m) { lock_blocking(m_); }
  ~BlockingLock() { m_.unlock(); }
  BlockingLock(const BlockingLock&) = delete;
  BlockingLock& operator=(const BlockingLock&) = delete;

 private:
  std::mutex& m_;
};

}  // namespace rdz::wendle
