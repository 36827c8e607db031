#pragma once
// Waiting for the cap's mutexes from a thread that may hold the Python
// interpreter lock. The Python layer installs hooks that give the interpreter
// lock up while the thread waits and take it back after; native threads
// without it are unaffected.
//
// A waiter never takes the interpreter lock back while it holds one of these
// mutexes: it waits for them with the lock given up, lets them go, takes the
// lock back and tries again. A thread that parks when it comes back (the
// interpreter is exiting) therefore holds none of them, and a fork can take
// them all.
#include "base/process_mutex.hpp"

namespace rdz::wendle {

using base::ProcessMutex;

struct BlockingHooks {
  // Returns a token for `resume`, or nullptr when nothing was given up.
  void* (*suspend)() = nullptr;
  void (*resume)(void* token) = nullptr;
};

// Installed once by the Python layer, before any Python thread can wait.
void set_blocking_hooks(BlockingHooks hooks) noexcept;

// Locks `first`, then `second` if given (in rank order), giving up the
// interpreter lock only while one of them is busy.
void lock_blocking(ProcessMutex& first, ProcessMutex* second = nullptr);

// Runs `work` (long native work that holds no mutex of these) with the
// interpreter lock given up, if the calling thread held it.
void run_blocking(void (*work)(void*), void* arg);

// A lock_guard over one mutex, or two taken together, that waits through
// lock_blocking.
class BlockingLock {
 public:
  explicit BlockingLock(ProcessMutex& m) : first_(m) { lock_blocking(first_); }
  BlockingLock(ProcessMutex& first, ProcessMutex& second) : first_(first), second_(&second) {
    lock_blocking(first_, second_);
  }
  ~BlockingLock() {
    if (second_ != nullptr) second_->unlock();
    first_.unlock();
  }
  BlockingLock(const BlockingLock&) = delete;
  BlockingLock& operator=(const BlockingLock&) = delete;

 private:
  ProcessMutex& first_;
  ProcessMutex* second_ = nullptr;
};

}  // namespace rdz::wendle
