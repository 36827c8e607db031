#include "runtime/forked.hpp"

#include <pthread.h>

#include <atomic>

#include "base/error.hpp"

namespace rdz::runtime {

namespace {

// Set once a runtime (or the main one's build) began: a process forked after
// that has none of the threads, and maybe a lock, that its copy refers to.
std::atomic<bool> g_began{false};
std::atomic<bool> g_forked_child{false};

// Installed when the library loads, so that no fork can come between a
// runtime's first thread and the handler. Only stores: a child may run it
// while another thread's lock is copied held.
const int g_at_fork = pthread_atfork(nullptr, nullptr, [] {
  if (g_began.load(std::memory_order_relaxed)) g_forked_child.store(true, std::memory_order_release);
});

}  // namespace

void mark_runtime_began() noexcept { g_began.store(true); }

bool forked_child() noexcept { return g_forked_child.load(std::memory_order_acquire); }

void refuse_in_forked_child() {
  if (forked_child())
    throw Error("ra_duvuvi_zaz has shut down in this process: it was forked after the module's "
                "worker threads started, and they stayed in the parent; start processes with the "
                "multiprocessing \"spawn\" method");
}

}  // namespace rdz::runtime
