// Process-wide mutexes across fork: a child never starts with one held by a
// thread it does not have, whatever the parent's threads were doing; threads
// holding two in rank order do not deadlock with the fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/process_mutex.hpp"

namespace {

using rdz::base::LockRank;
using rdz::base::ProcessMutex;
using namespace std::chrono_literals;

// Tries the lock for up to a second; a lock copied held would never come free.
bool lockable_within_a_second(ProcessMutex& m) {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!m.try_lock())
    if (std::chrono::steady_clock::now() > deadline) return false;
  m.unlock();
  return true;
}

TEST(ProcessMutex, ChildrenForkedWhileThreadsHoldThemFindThemFree) {
  EXPECT_EXIT(
      {
        // Made while a fork may come: one of them inside another's lock.
        auto* outer = new ProcessMutex(LockRank::LeadOff);
        outer->lock();
        auto* inner = new ProcessMutex(LockRank::NoiseSetting);
        outer->unlock();
        std::atomic<bool> stop{false};
        std::vector<std::thread> holders;
        for (int t = 0; t < 2; ++t)
          holders.emplace_back([&] {
            while (!stop.load()) {
              std::lock_guard a(*outer);
              std::lock_guard b(*inner);
              std::this_thread::sleep_for(50us);
            }
          });
        bool all_free = true;
        for (int i = 0; i < 50; ++i) {
          const pid_t pid = fork();
          if (pid == 0) std::_Exit(lockable_within_a_second(*outer) && lockable_within_a_second(*inner) ? 0 : 1);
          int status = 0;
          waitpid(pid, &status, 0);
          all_free = all_free && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        stop.store(true);
        for (auto& h : holders) h.join();
        // The parent's own copies are free again too.
        std::_Exit(all_free && lockable_within_a_second(*outer) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
