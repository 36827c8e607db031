#include "runtime/lane.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/process_mutex.hpp"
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

// Made as the library loads: a lease is taken on a Python thread, which a
// fork may copy while another holds it.
base::ProcessMutex& g_leases_mutex = *new base::ProcessMutex(base::LockRank::LaneLeases);
std::vector<Lane*>& g_free_lanes = *new std::vector<Lane*>;

// "12 of a, 3 of b": the keys that lost most first, at most kKeysPerRecord.
std::string per_key(const std::map<std::string, std::uint64_t>& dropped) {
  if (dropped.empty() || (dropped.size() == 1 && dropped.begin()->first.empty())) return {};
  std::vector<std::pair<std::uint64_t, std::string_view>> order;
  order.reserve(dropped.size());
  for (const auto& [key, n] : dropped) order.emplace_back(n, key);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text = " (";
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i >= Lane::kKeysPerRecord) {
      rest += order[i].first;
      continue;
    }
    if (i != 0) text += ", ";
    text += std::to_string(order[i].first);
    text += " of ";
    text += order[i].second.empty() ? std::string_view{"no device"} : order[i].second;
  }
  if (order.size() > Lane::kKeysPerRecord)
    text += ", " + std::to_string(rest) + " of " + std::to_string(order.size() - Lane::kKeysPerRecord) +
            " other devices";
  return text + ")";
}
}  // namespace

Lane& Lane::create(std::string name) {
  auto* lane = new Lane(std::move(name));
  std::lock_guard lk(lanes_mutex());
  lanes().push_back(lane);
  return *lane;
}

Lane& Lane::lease(std::string name) {
  {
    std::lock_guard lk(g_leases_mutex);
    if (!g_free_lanes.empty()) {
      Lane* lane = g_free_lanes.back();
      g_free_lanes.pop_back();
      return *lane;
    }
  }
  return create(std::move(name));
}

void Lane::give_back() {
  // Runs after the jobs before it, whichever key they came with: those of the
  // one user that leased it.
  post([this] {
    std::lock_guard lk(g_leases_mutex);
    g_free_lanes.push_back(this);
  });
}

void Lane::make_room(std::string_view key, Job& dropped) {
  auto own = queues_.find(key);
  std::deque<Job>* from = nullptr;
  std::string_view from_key;
  if (own != queues_.end() && own->second.size() >= kMaxQueuedPerKey) {
    from = &own->second;
    from_key = own->first;
  } else if (queued_ >= kMaxQueued) {
    // The longest queue is over its share: keys are devices, so few.
    for (auto& [k, q] : queues_)
      if (from == nullptr || q.size() > from->size()) {
        from = &q;
        from_key = k;
      }
  }
  if (from == nullptr) return;
  dropped = std::move(from->front());
  from->pop_front();
  --queued_;
  ++dropped_[std::string(from_key)];
  // A queue emptied here keeps its turn; main() skips it.
}

void Lane::post(std::string_view key, std::function<void()> job) {
  Job dropped;
  bool wake = false;
  {
    std::lock_guard lk(m_);
    if (stopped_) {
      dropped = std::move(job);  // destroyed outside the lock
    } else {
      make_room(key, dropped);
      // A key has a turn exactly while it has a queue (one emptied by drops
      // keeps its turn until main() passes it).
      auto it = queues_.find(key);
      if (it == queues_.end()) {
        it = queues_.emplace(std::string(key), std::deque<Job>{}).first;
        turns_.push_back(&*it);
      }
      it->second.push_back(std::move(job));
      ++queued_;
      pending_.store(true, std::memory_order_release);
      if (!thread_.joinable()) thread_ = std::thread([this] { main(); });
      wake = sleeping_;
    }
  }
  if (wake) cv_.notify_one();
}

std::string Lane::take_report(std::chrono::steady_clock::time_point now, bool caught_up, bool& is_error) {
  const bool due = now - last_record_ >= kReportEvery;
  // The record that says the lane caught up follows a lagging one at once.
  if (!(caught_up && lagging_) && (dropped_.empty() || !due)) return {};
  std::uint64_t total = 0;
  for (const auto& [key, n] : dropped_) total += n;
  std::string text = caught_up ? fmt::format("Delivery lane {} caught up, dropped {} deliveries since its last record{}",
                                             name_, total, per_key(dropped_))
                               : fmt::format("Delivery lane {} lagged behind, dropped {} deliveries{}", name_, total,
                                             per_key(dropped_));
  is_error = total != 0;
  dropped_.clear();
  lagging_ = !caught_up;
  last_record_ = now;
  return text;
}

void Lane::main() {
  const ThreadHooks hooks = enter_worker_thread(name_);
  std::unique_lock lk(m_);
  for (;;) {
    if (queued_ == 0 && !stopped_) {
      bool is_error = false;
      const auto now = std::chrono::steady_clock::now();
      if (std::string report = take_report(now, true, is_error); !report.empty()) {
        lk.unlock();
        if (is_error) RDZ_ERROR(kTarget, "{}", report);
        else RDZ_INFO(kTarget, "{}", report);
        lk.lock();
        continue;
      }
      // Events come in bursts: look again for a moment before sleeping, which
      // would cost every next event a wake-up.
      pending_.store(false, std::memory_order_relaxed);
      lk.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (!pending_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      lk.lock();
      sleeping_ = true;
      // Drops not yet reported are reported once their record is due.
      if (dropped_.empty()) cv_.wait(lk, [this] { return stopped_ || queued_ != 0; });
      else cv_.wait_until(lk, last_record_ + kReportEvery, [this] { return stopped_ || queued_ != 0; });
      sleeping_ = false;
      continue;
    }
    if (stopped_) break;
    // The next key in turn; one whose jobs were all dropped gives its turn up.
    Queues::value_type* turn = turns_.front();
    turns_.pop_front();
    std::deque<Job>& queue = turn->second;
    if (queue.empty()) {
      queues_.erase(queues_.find(turn->first));  // by iterator: the key is the node's own
      continue;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    --queued_;
    if (queue.empty()) queues_.erase(queues_.find(turn->first));
    else turns_.push_back(turn);
    bool is_error = false;
    const std::string report = take_report(std::chrono::steady_clock::now(), false, is_error);
    busy_ = true;
    lk.unlock();
    try {
      if (!report.empty()) RDZ_ERROR(kTarget, "{}", report);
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
  Queues dropped;
  std::thread t;
  bool leave = false;
  {
    std::lock_guard lk(m_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(queues_);
    turns_.clear();
    queued_ = 0;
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
