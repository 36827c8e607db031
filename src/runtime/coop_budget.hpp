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
// What a run took, it gives back: one pass through the queue per slice it
// lasted. A run of small items leaves each other task one step, as much as a
// producer needs to keep its consumer fed; a run that waited for the
// interpreter lock leaves a request made of many short steps (a write, its
// reply, its completion) as many steps as the run lasted slices.
#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "runtime/stopping.hpp"

namespace rdz::runtime {

class CoopBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kItems = 128;
  static constexpr std::chrono::microseconds kSlice{1000};
  // A loop about to lose items (a reader far behind its ring) runs longer
  // before it yields, and catches up instead.
  static constexpr std::chrono::microseconds kCatchUpSlice{8000};
  static constexpr int kMaxPasses = 8;

  CoopBudget() noexcept : since_(Clock::now()) {}

  // 0 while the run may go on; else the passes through the queue the loop
  // owes before its next item: the run is over budget (`catching_up`: only
  // kCatchUpSlice bounds it), or the worker's runtime is stopping (the loop
  // then sees the stop). A new run starts after.
  int spent(bool catching_up = false) noexcept {
    const auto lasted = Clock::now() - since_;
    ++used_;
    const bool within = catching_up ? lasted < kCatchUpSlice : used_ < kItems && lasted < kSlice;
    if (within && !stopping_here()) return 0;
    renew();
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
