#include "runtime/lane.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/thread_exit.hpp"
#include "runtime/runtime.hpp"

namespace rdz::runtime {

namespace {
constexpr const char* kTarget = "ra_duvuvi_zaz::runtime::lane";

// Leaked on purpose, like the lanes themselves.
std::mutex& lanes_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Lane*>& lanes() {
  static auto* v = new std::vector<Lane*>;
  return *v;
}
}  // namespace

Lane& Lane::create(std::string name) {
  auto* lane = new Lane(std::move(name));
  std::lock_guard lk(lanes_mutex());
  lanes().push_back(lane);
  return *lane;
}

void Lane::post(std::function<void()> job) {
  std::function<void()> dropped;
  bool wake = false;
  {
    std::lock_guard lk(m_);
    if (stopped_) {
      dropped = std::move(job);  // destroyed outside the lock
    } else {
      if (jobs_.size() >= kMaxQueued) {
        dropped = std::move(jobs_.front());
        jobs_.pop_front();
        ++dropped_;
      }
      jobs_.push_back(std::move(job));
      pending_.store(true, std::memory_order_release);
      if (!thread_.joinable()) thread_ = std::thread([this] { main(); });
      wake = sleeping_;
    }
  }
  if (wake) cv_.notify_one();
}

void Lane::main() {
  const ThreadHooks hooks = enter_worker_thread(name_);
  std::unique_lock lk(m_);
  for (;;) {
    if (jobs_.empty() && !stopped_) {
      // Events come in bursts: look again for a moment before sleeping, which
      // would cost every next event a wake-up.
      pending_.store(false, std::memory_order_relaxed);
      lk.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (!pending_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      lk.lock();
      sleeping_ = true;
      cv_.wait(lk, [this] { return stopped_ || !jobs_.empty(); });
      sleeping_ = false;
    }
    if (stopped_) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    busy_ = true;
    lk.unlock();
    try {
      // Said once per stall, as a lagging broadcast receiver is told.
      if (dropped != 0) RDZ_ERROR(kTarget, "Delivery lane {} lagged behind, dropped {} deliveries", name_, dropped);
      job();
    } catch (...) {
      rethrow_thread_exit();
      log_task_failure(name_);  // a failed job must not end the process
    }
    job = nullptr;  // its captures go before the next job starts
    lk.lock();
    busy_ = false;
  }
  lk.unlock();
  if (hooks.on_stop) hooks.on_stop();
}

void Lane::stop() {
  std::deque<std::function<void()>> dropped;
  std::thread t;
  bool leave = false;
  {
    std::lock_guard lk(m_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(jobs_);
    t = std::move(thread_);
    leave = busy_;
  }
  cv_.notify_one();
  dropped.clear();
  if (!t.joinable()) return;
  if (leave || t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

void stop_all_lanes() {
  std::vector<Lane*> all;
  {
    std::lock_guard lk(lanes_mutex());
    all = lanes();
  }
  for (Lane* lane : all) lane->stop();
}

bool Delivery::done() const {
  std::lock_guard lk(m_);
  return done_;
}

void Delivery::on_done(std::function<void()> fn) {
  {
    std::lock_guard lk(m_);
    if (!done_) {
      waiter_ = std::move(fn);
      return;
    }
  }
  fn();
}

void Delivery::finish() {
  std::function<void()> fn;
  {
    std::lock_guard lk(m_);
    done_ = true;
    fn = std::move(waiter_);
  }
  if (fn) fn();
}

asio::awaitable<void> wait_done(std::shared_ptr<Delivery> d) {
  if (d->done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto finished = std::make_shared<bool>(false);  // on `ex` only
  // The lane's thread holds the timer only weakly: the last owner must be on
  // `ex`, since a timer destroyed after its context is gone touches freed memory.
  d->on_done([weak = std::weak_ptr(timer), finished, ex] {
    asio::post(ex, [weak, finished] {
      *finished = true;
      if (auto timer = weak.lock()) timer->cancel();
    });
  });
  while (!*finished) {
    timer->expires_after(std::chrono::hours(1));
    try {
      co_await timer->async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      if (!*finished) throw;  // cancelled from outside
    }
  }
}

}  // namespace rdz::runtime
