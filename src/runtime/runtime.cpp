/*
 * Builds pools of worker threads that all run one io_context, and a process-wide pool that is
 * built lazily and never destroyed. The constructor registers the runtime and starts every thread.
 * Workers block in wait_for_start until all of them exist, so when a start fails they return
 * without running hooks or handlers. Each worker runs io_ until it stops, logging failed tasks and
 * going on, and at its end records its id in left_; stop_and_join uses that record to tell
 * finished threads from ones still inside a job. Hooks and the registry share registry_mutex().
 */
#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/thread_exit.hpp"
#include "runtime/lane.hpp"
#include "runtime/stopping.hpp"

namespace rdz::runtime {

namespace {

constexpr const char* kTarget = "ra_duvuvi_zaz::runtime";

// Leaked on purpose: workers may still read them during static destruction.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Runtime*>& registry() {
  static auto* r = new std::vector<Runtime*>;
  return *r;
}
ThreadHooks& hooks() {
  static auto* h = new ThreadHooks;
  return *h;
}

// Set by worker_main for the whole life of a worker, so current(), spawn_executor() and
// stopping_here() find the runtime without taking a lock.
thread_local Runtime* t_current = nullptr;

std::mutex& main_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Read without main_mutex on the fast path: the release store after construction pairs with the
// acquire loads, so a reader never sees a partly built Runtime.
std::atomic<Runtime*> g_main{nullptr};


}  // namespace

// work_ keeps io_.run() from returning while the queue is empty, so workers live until stop. A
// request for 0 threads gives 1.
Runtime::Runtime(std::size_t threads, std::string name)
    : work_(std::in_place, io_.get_executor()),
      name_(std::move(name)),
      thread_count_(std::max<std::size_t>(threads, 1)) {
  mark_runtime_began();
  {
    std::lock_guard lk(registry_mutex());
    registry().push_back(this);
  }
  // start_workers has already stopped and joined its threads before it throws, so only the
  // registry entry is left to undo here.
  try {
    start_workers();
  } catch (...) {
    std::lock_guard lk(registry_mutex());
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
    throw;
  }
}

void Runtime::start_workers() {
  std::string cause;
  {
    std::lock_guard lk(m_);
    try {
      threads_.reserve(thread_count_);
      for (std::size_t i = 0; i < thread_count_; ++i)
        threads_.emplace_back([this] { worker_main(); });
    } catch (const std::exception& e) {  // std::system_error, std::bad_alloc, std::length_error
      // threads_.size() is the count created so far, so a failure on the third of four reads
      // "thread 3 of 4".
      cause = fmt::format("cannot create worker thread {} of {}: {}", threads_.size() + 1,
                          thread_count_, e.what());
      start_failed_ = true;
    }
    // This is cleared under m_ on success and on failure alike, so no worker waits forever in
    // wait_for_start.
    starting_ = false;
  }
  start_cv_.notify_all();
  if (cause.empty()) return;
  // The workers started so far leave without running anything.
  stop_and_join();
  throw Error(fmt::format("Failed to start runtime: {}", cause));
}

bool Runtime::wait_for_start() {
  std::unique_lock lk(m_);
  start_cv_.wait(lk, [this] { return !starting_; });
  return !start_failed_;
}

Runtime::~Runtime() {
  stop_and_join();
  std::lock_guard lk(registry_mutex());
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

bool Runtime::running_in_this_thread() const noexcept { return t_current == this; }

ThreadHooks enter_worker_thread(const std::string& name) {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  ThreadHooks hooks = thread_hooks();
  if (hooks.on_start) hooks.on_start();
  return hooks;
}

void log_task_failure(const std::string& name) noexcept {
  try {
    // Rethrows the exception now being handled so it can be told apart by type; this must only be
    // called inside a catch block.
    throw;
  } catch (const Panic& p) {
    RDZ_ERROR(kTarget, "Task panicked on runtime {}: {}", name, p.message());
  } catch (const Error& e) {
    RDZ_ERROR(kTarget, "Task failed on runtime {}: {}", name, e.chain());
  } catch (const std::exception& e) {
    RDZ_ERROR(kTarget, "Task failed on runtime {}: {}", name, e.what());
  } catch (...) {
    RDZ_ERROR(kTarget, "Task failed on runtime {}: unknown exception", name);
  }
}

void Runtime::worker_main() {
  // On a failed start the worker leaves before setting t_current or running any hook.
  if (!wait_for_start()) return;
  t_current = this;
  const ThreadHooks mine = enter_worker_thread(name_);

  // io_.run() rethrows a handler's exception. The loop logs it and runs again, so one failing task
  // never ends the worker, and only a normal return (the stop) breaks out.
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
      rethrow_thread_exit();
      log_task_failure(name_);
    }
  }

  if (mine.on_stop) mine.on_stop();
  t_current = nullptr;
  // left_ is written under m_ and the condition variable is notified, so a deadline wait in
  // stop_and_join wakes as each worker ends.
  std::lock_guard lk(m_);
  left_.push_back(std::this_thread::get_id());
  worker_left_.notify_all();
}

void Runtime::stop_and_join() { stop_and_join(std::nullopt); }

void Runtime::stop_and_join(std::chrono::steady_clock::time_point deadline) {
  stop_and_join(std::optional(deadline));
}

void Runtime::stop_and_join(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(m_);
    // Only the first call acts; threads_ is swapped empty, so the destructor's later call finds
    // nothing to join.
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    threads.swap(threads_);
  }
  io_.stop();
  auto has_left = [this](const std::thread& t) {
    return std::find(left_.begin(), left_.end(), t.get_id()) != left_.end();
  };
  // Waits until every thread has left or is the calling thread itself, or until the deadline
  // passes, whichever comes first.
  if (deadline) {
    std::unique_lock lk(m_);
    worker_left_.wait_until(lk, *deadline, [&] {
      return std::all_of(threads.begin(), threads.end(),
                         [&](const std::thread& t) { return has_left(t) || t.get_id() == std::this_thread::get_id(); });
    });
  }
  for (auto& t : threads) {
    // A worker that calls this cannot join itself.
    bool leave = t.get_id() == std::this_thread::get_id();  // its handler returns later
    if (deadline && !leave) {
      std::lock_guard lk(m_);
      leave = !has_left(t);  // still inside a job: not waited for
    }
    if (leave)
      t.detach();
    else
      t.join();
  }
}

Runtime& main_runtime(std::size_t threads) {
  // The fast path takes no lock; a forked child falls through, so refuse_in_forked_child() throws
  // instead of returning the parent's runtime.
  if (Runtime* rt = g_main.load(std::memory_order_acquire); rt != nullptr && !forked_child()) return *rt;
  mark_runtime_began();
  refuse_in_forked_child();  // "Failed to start runtime" is for a pool that could not start
  std::lock_guard lk(main_mutex());
  // Checked again under the lock, so two first callers build only one runtime.
  if (Runtime* rt = g_main.load(std::memory_order_acquire)) return *rt;
  // A throwing constructor leaves nothing behind, so a later call builds anew.
  auto* rt = new Runtime(threads, "rdz-worker");
  g_main.store(rt, std::memory_order_release);
  return *rt;
}

Runtime& main_runtime() {
  if (Runtime* rt = g_main.load(std::memory_order_acquire); rt != nullptr && !forked_child()) return *rt;
  return main_runtime(worker_threads(nullptr));
}

Runtime* main_runtime_if_built() noexcept {
  return forked_child() ? nullptr : g_main.load(std::memory_order_acquire);
}


asio::io_context::executor_type executor() { return main_runtime().executor(); }

Runtime* current() { return t_current; }

bool stopping_here() noexcept {
  const Runtime* rt = t_current;
  return rt != nullptr && rt->stopped();
}

asio::io_context::executor_type spawn_executor() {
  if (Runtime* rt = t_current) return rt->executor();
  return executor();
}

void set_thread_hooks(std::function<void()> on_start, std::function<void()> on_stop) {
  std::lock_guard lk(registry_mutex());
  hooks() = ThreadHooks{std::move(on_start), std::move(on_stop)};
}

ThreadHooks thread_hooks() {
  std::lock_guard lk(registry_mutex());
  return hooks();
}

void shutdown_all() {
  // One deadline shared by every runtime, so the whole shutdown waits about kShutdownWait in all,
  // not that much per runtime.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  stop_all_lanes();
  std::vector<Runtime*> all;
  {
    std::lock_guard lk(registry_mutex());
    // The registry is copied so the joins run without registry_mutex held.
    all = registry();
  }
  for (Runtime* rt : all) rt->stop_and_join(deadline);
}

std::optional<std::size_t> parse_worker_threads(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::size_t n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    auto digit = static_cast<std::size_t>(*p - '0');
    // This is true when n * 10 + digit would pass the maximum; n then stays at the maximum for
    // every later digit. For example, "12" gives 1, then 12; "0" and "1a" give nothing.
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10)
      n = std::numeric_limits<std::size_t>::max();  // too large: above any cap
    else
      n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::size_t worker_threads(const char* setting) {
  if (auto n = parse_worker_threads(setting)) {
    // A value above 1024 is logged and falls through to the CPU count.
    if (*n <= kMaxWorkerThreads) return *n;
    RDZ_WARN(kTarget, "{}={} is above the limit of {} worker threads; using the default size",
             kWorkerThreadsVar, setting, kMaxWorkerThreads);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // This counts the CPUs the process may run on. hardware_concurrency() may return 0, hence the
  // floor of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace rdz::runtime
