#pragma once
// Completions of one event loop, delivered in batches on the loop's thread.
//
// Workers wake the loop through an eventfd the loop watches (add_reader): a
// write needs no interpreter lock, so a worker never waits for the loop thread
// to let go of it before it runs the link's next exchange. Loops without
// add_reader get call_soon_threadsafe, which takes the lock. Only the push that
// finds the queue empty wakes the loop.
#include <Python.h>

#include <memory>
#include <mutex>
#include <vector>

#include "python/bridge.hpp"
#include "python/py_ref.hpp"

namespace rdz::py::bridge_detail {

// Lives while calls of its loop are in flight (or, with a wake-up fd, while
// the loop keeps its reader).
struct LoopQueue {
  PyObject* key = nullptr;  // the loop, for identity only
  PyRef call_soon_threadsafe;
  PyRef drain;
  int wake_fd = -1;  // watched by the loop; -1: use call_soon_threadsafe
  std::mutex m;
  std::vector<std::shared_ptr<Call>> items;
  bool closed = false;  // under m: the loop let go of its reader, nobody drains
  ~LoopQueue();
};

// The live queue of `loop`, made on first use. Interpreter lock held; throws
// PythonError.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop);

// Any thread: queues `call` for delivery on its loop. `defer_wake`: wake the
// loop from a handler deferred on the call's strand (the task handed a lock on
// to a call queued behind it there, whose request should go out first).
// A loop that is gone gets the error call_soon_threadsafe gives, printed.
void push(std::shared_ptr<Call> call, bool defer_wake) noexcept;

}  // namespace rdz::py::bridge_detail
