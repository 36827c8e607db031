#include "base/process_mutex.hpp"

#include <pthread.h>

#include <atomic>

namespace rdz::base {

namespace detail {
struct ForkLockEntry {
  std::mutex mutex;
  LockRank rank;
  std::atomic<bool> in_use{true};
  ForkLockEntry* next = nullptr;
};
}  // namespace detail

namespace {

using detail::ForkLockEntry;

// Newest first. Entries are pushed without a lock, so that a mutex may be
// made while its maker holds another (a bank made on first use inside the
// lead-off lock): a fork in progress never makes a maker wait.
std::atomic<ForkLockEntry*> g_entries{nullptr};
// The list as the fork's prepare step found and locked it.
ForkLockEntry* g_locked = nullptr;

void lock_all(ForkLockEntry* head) noexcept {
  for (int rank = 0; rank < kLockRanks; ++rank)
    for (ForkLockEntry* e = head; e != nullptr; e = e->next)
      if (static_cast<int>(e->rank) == rank) e->mutex.lock();
}

void unlock_all(ForkLockEntry* head) noexcept {
  for (ForkLockEntry* e = head; e != nullptr; e = e->next) e->mutex.unlock();
}

void before_fork() noexcept {
  for (;;) {
    ForkLockEntry* head = g_entries.load(std::memory_order_acquire);
    lock_all(head);
    // One made meanwhile may already be held; start over with it included.
    if (g_entries.load(std::memory_order_acquire) == head) {
      g_locked = head;
      return;
    }
    unlock_all(head);
  }
}

void after_fork() noexcept {
  unlock_all(g_locked);
  g_locked = nullptr;
}

ForkLockEntry* take_free_entry(LockRank rank) {
  for (ForkLockEntry* e = g_entries.load(std::memory_order_acquire); e != nullptr; e = e->next) {
    bool in_use = false;
    if (e->rank == rank && e->in_use.compare_exchange_strong(in_use, true, std::memory_order_acquire)) return e;
  }
  return nullptr;
}

ForkLockEntry* add_entry(LockRank rank) {
  // Installed with the first entry, before any of them can be held.
  static const int installed = pthread_atfork(&before_fork, &after_fork, &after_fork);
  (void)installed;
  if (ForkLockEntry* e = take_free_entry(rank)) return e;
  auto* e = new ForkLockEntry;  // never freed: a fork may walk it at any time
  e->rank = rank;
  e->next = g_entries.load(std::memory_order_relaxed);
  while (!g_entries.compare_exchange_weak(e->next, e, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return e;
}

}  // namespace

ProcessMutex::ProcessMutex(LockRank rank) : entry_(add_entry(rank)) {}
ProcessMutex::~ProcessMutex() { entry_->in_use.store(false, std::memory_order_release); }

void ProcessMutex::lock() { entry_->mutex.lock(); }
bool ProcessMutex::try_lock() { return entry_->mutex.try_lock(); }
void ProcessMutex::unlock() { entry_->mutex.unlock(); }

}  // namespace rdz::base
