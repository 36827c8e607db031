#pragma once
// Multi-thread asynchronous runtimes: N worker threads running one
// io_context. The process-wide one is built on first use; Bluetooth LE builds
// its own single-threaded one. Work posted from a worker stays on that
// worker's runtime when it spawns on `co_await asio::this_coro::executor`
// (or `spawn_executor()`).
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/forked.hpp"

namespace rdz::runtime {

class Runtime {
 public:
  // Starts `threads` workers (at least one). The name labels the threads.
  // When a worker cannot be created (a thread or memory limit), the ones
  // already started are joined before they ran anything (not even the thread
  // hooks, so joining cannot wait on a lock the caller holds) and Error
  // "Failed to start runtime: <cause>" is thrown; nothing stays registered.
  explicit Runtime(std::size_t threads, std::string name);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins; handlers still queued are destroyed, not run.
  ~Runtime();

  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  asio::io_context& context() noexcept { return io_; }
  const std::string& name() const noexcept { return name_; }
  std::size_t thread_count() const noexcept { return thread_count_; }
  // True on one of this runtime's worker threads.
  bool running_in_this_thread() const noexcept;

  // Idempotent. Pending work is abandoned: queued handlers are never run and
  // are destroyed with the runtime. Safe to call from one of its own workers
  // (that worker is detached instead of joined).
  void stop_and_join();
  // The same, but a worker still busy at `deadline` (inside a callable that
  // never returns) is detached and left: the runtime must then never be
  // destroyed (interpreter exit only).
  void stop_and_join(std::chrono::steady_clock::time_point deadline);
  // Read without the lock, also by loops on its workers (stopping.hpp).
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

 private:
  void start_workers();
  void worker_main();
  // Worker side of start_workers(): false when the start failed.
  bool wait_for_start();
  void stop_and_join(std::optional<std::chrono::steady_clock::time_point> deadline);

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::string name_;
  std::size_t thread_count_;
  mutable std::mutex m_;
  std::vector<std::thread> threads_;
  std::condition_variable start_cv_;
  bool starting_ = true;       // under m_: workers wait until every one exists
  bool start_failed_ = false;  // under m_
  std::condition_variable worker_left_;
  std::vector<std::thread::id> left_;  // workers that returned from worker_main
  std::atomic<bool> stopped_{false};  // written under m_, before the stop
};

// Process-wide runtime, built on first use: with `threads` workers, or one
// per usable CPU by the overload without. The module builds it in its bridge,
// with the size the caller read from the environment (worker_threads()).
// Never destroyed (threads must not outlive what they use at exit):
// shutdown_all() stops it. A failed build throws (see Runtime) and leaves
// nothing behind: the next call tries again. In a forked child (forked_child())
// it throws refuse_in_forked_child()'s Error instead of handing out the
// parent's runtime.
Runtime& main_runtime(std::size_t threads);
Runtime& main_runtime();
asio::io_context::executor_type executor();
// The process-wide runtime if it was built, else nullptr; never builds it.
Runtime* main_runtime_if_built() noexcept;

// The runtime whose worker runs the calling thread, or nullptr.
Runtime* current();
// The calling worker's runtime executor, else the main runtime's.
asio::io_context::executor_type spawn_executor();

// Called on every worker thread of every Runtime (and of every Lane) when it
// starts and just before it exits. Workers already running keep the hooks they
// started with.
void set_thread_hooks(std::function<void()> on_start, std::function<void()> on_stop);
struct ThreadHooks {
  std::function<void()> on_start;
  std::function<void()> on_stop;
};
ThreadHooks thread_hooks();

// What a worker thread (a Runtime's or a Lane's) does first: takes `name`
// (cut to Linux's 15 characters) and runs the on_start hook. Returns the
// hooks, for on_stop at its end.
ThreadHooks enter_worker_thread(const std::string& name);
// Logs the exception being handled as a task of worker `name` that failed;
// for a catch (...) block, so that none leaves a worker thread (that block
// lets a thread-exit unwind pass first).
void log_task_failure(const std::string& name) noexcept;

// Stops every Lane (lane.hpp), then stops and joins every Runtime built so far
// (interpreter exit). Waits about a second at most in all: a thread still
// inside a job then (a callable that never returns) is left behind.
void shutdown_all();
inline constexpr std::chrono::milliseconds kShutdownWait{1000};

inline constexpr const char* kWorkerThreadsVar = "RA_DUVUVI_ZAZ_WORKER_THREADS";
// The largest worker count the variable may ask for.
inline constexpr std::size_t kMaxWorkerThreads = 1024;

// Worker count from the value of RA_DUVUVI_ZAZ_WORKER_THREADS: a positive
// decimal integer (one too large for size_t reads as its maximum), else
// nothing (the variable is then ignored).
std::optional<std::size_t> parse_worker_threads(const char* value);
// The count `setting` (the variable's value, or nullptr) asks for if valid
// and at most kMaxWorkerThreads, else one per usable CPU; a setting above the
// cap is logged as a warning. Reads no environment: the environment is
// Python's, and its caller reads it with the interpreter lock held.
std::size_t worker_threads(const char* setting);

}  // namespace rdz::runtime
