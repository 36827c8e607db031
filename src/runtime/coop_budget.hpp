#pragma once
// A cooperative budget for loops that take items that are already there (a
// dispatch whose channel is never empty, a receive task whose peer is never
// behind). Such a loop never suspends on its own, so it would keep its worker
// for as long as its input lasts and every other task of the pool would wait.
//
// The loop asks spent() before each item it takes without waiting; once the
// run since its last suspension has taken kItems items or lasted kSlice, the
// loop gives its worker back (yield_worker()) and goes on after the work queued
// meanwhile. Time counts as well as items: one item may wait for the
// interpreter lock for a whole switch interval. Nothing is lost by it: the
// loop takes the same items, in the same order, a little later.
//
// How a loop yields depends on where it stands against its input (Standing):
// - keeping up: one pass through the queue, so that every other task takes
//   one step (a sender on the same pool no more than one step either);
// - far behind, with nothing lost yet: a longer run first (kCatchUpItems, or
//   kCatchUpSlice should the thread be held up meanwhile), so that its yield
//   does not cost it items a sender would overwrite; counted in items, since a
//   busy machine can stretch any slice of wall time;
// - lagging (items already lost; its sender is faster than any catching up):
//   one pass per slice its run lasted, so that a request made of short steps
//   (a write, its reply, its completion) moves as far as the run held it up.
#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "runtime/stopping.hpp"

namespace rdz::runtime {

enum class Standing { KeepingUp, FarBehind, Lagging };

class CoopBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kItems = 128;
  static constexpr std::chrono::microseconds kSlice{1000};
  static constexpr std::uint32_t kCatchUpItems = 4096;
  static constexpr std::chrono::microseconds kCatchUpSlice{50000};
  static constexpr int kMaxPasses = 8;

  CoopBudget() noexcept : since_(Clock::now()) {}

  // 0 while the run may go on; else the passes through the queue the loop
  // owes before its next item: the run is over budget for where the loop
  // stands, or the worker's runtime is stopping (the loop then sees the
  // stop). A new run starts after.
  int spent(Standing standing) noexcept {
    const auto lasted = Clock::now() - since_;
    ++used_;
    const bool within = standing == Standing::FarBehind ? used_ < kCatchUpItems && lasted < kCatchUpSlice
                                                        : used_ < kItems && lasted < kSlice;
    if (within && !stopping_here()) return 0;
    renew();
    if (standing != Standing::Lagging) return 1;
    return static_cast<int>(std::clamp<std::int64_t>(lasted / kSlice, 1, kMaxPasses));
  }
  // The loop suspended on its own: a new run starts now.
  void renew() noexcept {
    used_ = 0;
    since_ = Clock::now();
  }

 private:
  std::uint32_t used_ = 0;
  Clock::time_point since_;
};

// Resumes the calling coroutine on its own executor after `passes` trips to
// the back of its queue. A cancellation of the caller ends it with
// operation_aborted, so yield before taking the next item. On a stopped
// runtime it never resumes (the runtime runs no more handlers).
inline asio::awaitable<void> yield_worker(int passes = 1) {
  auto ex = co_await asio::this_coro::executor;
  for (int pass = 0; pass < passes; ++pass) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace rdz::runtime
