#pragma once
// Lane: one thread that runs jobs one at a time, for code that may block for
// as long as it likes (a caller's callable).
//
// - post() never blocks and may be called from any thread. A job is posted
//   for a key (the device it comes from; "" for a lane that serves one):
//   each key's jobs run in post order, and keys with jobs waiting take turns,
//   one job each, so a quiet device's job waits behind at most one job of
//   each other device.
// - Bounds: at most kMaxQueuedPerKey jobs of one key wait, and at most
//   kMaxQueued in all. A post over its key's bound drops that key's oldest
//   waiting job; a post over the lane's bound drops the oldest job of the key
//   with the most waiting. A device's flood never drops another device's job
//   while that one is within its share (kMaxQueued / the keys waiting), and
//   the memory of a lane stays bounded by kMaxQueued jobs.
// - Drops are reported from the lane's thread, as a lagging broadcast
//   receiver is: one error record at most every kReportEvery, with how many
//   jobs were dropped since the last record and of which keys, and one more
//   when the lane has caught up (nothing left waiting).
// - Each job is a std::function; what it captures is destroyed after it ran,
//   or when it is dropped, so a capture's destructor marks the job as done
//   either way (see Delivery below).
// - stop() (and shutdown_all()) drops the queued jobs, joins the thread when it
//   is idle and leaves it (detached) when it is inside a job: a job that never
//   returns must not hold up the process's exit. Jobs posted after stop() are
//   dropped. Lanes are leaked, never destroyed: a left thread may still use it.
// - A lane may be leased (lease()) by one user for a while, so that a callable
//   that blocks holds up nobody else's; give_back() returns it once the jobs
//   posted before it ran. Lanes are only built when none is free.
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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace rdz::runtime {

class Lane {
 public:
  // Builds a lane (its thread starts on the first post) and registers it with
  // shutdown_all(). Never destroyed.
  static Lane& create(std::string name);
  // A lane no other user posts to until give_back(): a free one, or a new one
  // named `name`.
  static Lane& lease(std::string name);
  // Frees a leased lane once every job posted before this call has run.
  void give_back();

  void post(std::function<void()> job) { post(std::string_view{}, std::move(job)); }
  void post(std::string_view key, std::function<void()> job);
  void stop();

  static constexpr std::size_t kMaxQueuedPerKey = 4096;
  static constexpr std::size_t kMaxQueued = 16 * kMaxQueuedPerKey;
  static constexpr std::chrono::seconds kReportEvery{1};
  // Keys named in one record; the rest are summed.
  static constexpr std::size_t kKeysPerRecord = 8;

 private:
  using Job = std::function<void()>;
  // Keys are looked up by view: a post builds a key's string only when it
  // has no queue yet.
  struct KeyHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  using Queues = std::unordered_map<std::string, std::deque<Job>, KeyHash, std::equal_to<>>;
  explicit Lane(std::string name)
      : name_(std::move(name)), last_record_(std::chrono::steady_clock::now() - kReportEvery) {}
  void main();
  // Under m_: drops one job to make room for a post of `key`, into `dropped`.
  void make_room(std::string_view key, Job& dropped);
  // Under m_: the record due now, if any ("" when none), given whether
  // anything waits.
  std::string take_report(std::chrono::steady_clock::time_point now, bool caught_up, bool& is_error);

  static constexpr std::chrono::microseconds kSpin{50};

  std::string name_;
  std::atomic<bool> pending_{false};  // a job was queued since the lane found none
  std::mutex m_;
  std::condition_variable cv_;
  Queues queues_;                          // keys with jobs waiting
  std::deque<Queues::value_type*> turns_;  // the same, in turn order (map nodes never move)
  std::size_t queued_ = 0;
  std::map<std::string, std::uint64_t> dropped_;  // per key, since the last record
  bool lagging_ = false;                          // a record said so, and no record said caught up
  std::chrono::steady_clock::time_point last_record_;  // a record is due at once at first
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
