#pragma once
// Starting a task that outlives the call that starts it (a dispatch, a
// receive task, a listener, a transfer).
//
// co_spawn dispatches: on a worker of the same runtime the new task runs
// inside the caller's frame until its first suspension, and a task whose
// input is already there may not suspend for a long while, so the call that
// spawned it would not get its frame back. spawn_task queues the task's start
// on `ex` instead: the caller goes on at once, and the task starts behind the
// work already queued. If the runtime stops first, the task is destroyed
// unstarted and `on_end` is never called, as with any handler left queued.
#include <asio.hpp>

#include <utility>

namespace rdz::runtime {

// `task`: an asio::awaitable, or a function object that returns one (kept
// alive for as long as the coroutine runs, as co_spawn keeps it).
template <class Executor, class Task, class OnEnd>
void spawn_task(const Executor& ex, Task task, OnEnd on_end) {
  asio::post(ex, [ex, task = std::move(task), on_end = std::move(on_end)]() mutable {
    asio::co_spawn(ex, std::move(task), std::move(on_end));
  });
}

}  // namespace rdz::runtime
