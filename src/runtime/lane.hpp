#pragma once
// Lane: one thread that runs jobs one at a time, in post order, for code that
// may block for as long as it likes (a caller's callable).
//
// - post() never blocks and may be called from any thread.
// - At most kMaxQueued jobs wait: a post to a full lane drops the oldest
//   waiting job, so a job that blocks cannot make the process grow without
//   bound. The lane reports how many it dropped in one error record, when it
//   takes its next job, then goes on in post order.
// - Each job is a std::function; what it captures is destroyed after it ran,
//   or when it is dropped, so a capture's destructor marks the job as done
//   either way (see Delivery below).
// - stop() (and shutdown_all()) drops the queued jobs, joins the thread when it
//   is idle and leaves it (detached) when it is inside a job: a job that never
//   returns must not hold up the process's exit. Jobs posted after stop() are
//   dropped. Lanes are leaked, never destroyed: a left thread may still use it.
// - The thread runs the runtime's thread hooks (set_thread_hooks) like a
//   runtime worker.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rdz::runtime {

class Lane {
 public:
  // Builds a lane (its thread starts on the first post) and registers it with
  // shutdown_all(). Never destroyed.
  static Lane& create(std::string name);

  void post(std::function<void()> job);
  void stop();

  static constexpr std::size_t kMaxQueued = 4096;

 private:
  explicit Lane(std::string name) : name_(std::move(name)) {}
  void main();

  static constexpr std::chrono::microseconds kSpin{50};

  std::string name_;
  std::atomic<bool> pending_{false};  // a job was queued since the lane found none
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t dropped_ = 0;  // jobs dropped since the lane last took one
  std::thread thread_;
  bool busy_ = false;
  bool sleeping_ = false;
  bool stopped_ = false;
};

// Stops every lane built so far (part of shutdown_all()).
void stop_all_lanes();

// Shared between a posted job and whoever waits for it: done once the job ran
// or was dropped. Capture the `Mark` in the job; its destruction finishes.
class Delivery {
 public:
  bool done() const;
  // Runs `fn` at once when done, else (once) when it becomes done, on the
  // thread that finishes it. One waiter at a time.
  void on_done(std::function<void()> fn);

  class Mark {
   public:
    explicit Mark(std::shared_ptr<Delivery> d) : delivery_(std::move(d)) {}
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { delivery_->finish(); }

   private:
    std::shared_ptr<Delivery> delivery_;
  };
  static std::shared_ptr<Mark> mark(std::shared_ptr<Delivery> d) { return std::make_shared<Mark>(std::move(d)); }

 private:
  void finish();
  mutable std::mutex m_;
  bool done_ = false;
  std::function<void()> waiter_;
};

// Waits until `d` is done, on the calling coroutine's executor, which must run
// on one thread (or be a strand). Cancellable; the job is not cancelled.
asio::awaitable<void> wait_done(std::shared_ptr<Delivery> d);

}  // namespace rdz::runtime
