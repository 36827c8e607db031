/*
 * Tests the rdz runtime's thread pools: how the worker-count setting is parsed and capped,
 * per-worker start and stop hooks, which runtime a spawned task runs on, tasks that throw,
 * stopping with and without a deadline, the process-wide main runtime, failed builds and behaviour
 * after fork. Tests that change process-wide state (the main runtime, an address-space limit, a
 * fork) run inside EXPECT_EXIT children in the threadsafe death-test style. They leave through
 * std::_Exit, so only the exit code carries the result. Hooks set with set_thread_hooks apply to
 * every runtime built afterwards, so the test that sets them clears them again.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using rdz::runtime::Runtime;

// One row of the parse table: the input text, which may be nullptr, and what parse_worker_threads
// must return, where nullopt means the text is rejected.
struct ParseCase {
  const char* text;
  std::optional<std::size_t> want;
};

class RuntimeWorkerEnv : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RuntimeWorkerEnv, OnlyPositiveIntegersCount) {
  EXPECT_EQ(rdz::runtime::parse_worker_threads(GetParam().text), GetParam().want);
}

// Leading zeros are accepted ("0012" gives 12). Zero, empty, null, signs, spaces, trailing
// characters, words and decimals are rejected. A number too large for size_t parses to size_t's
// maximum instead of being rejected. Cases are named by index because some texts are empty, null
// or not valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeWorkerEnv,
    ::testing::Values(ParseCase{"1", 1}, ParseCase{"4", 4}, ParseCase{"0012", 12},
                      ParseCase{"0", std::nullopt}, ParseCase{"", std::nullopt},
                      ParseCase{nullptr, std::nullopt}, ParseCase{"-2", std::nullopt},
                      ParseCase{" 4", std::nullopt}, ParseCase{"4 ", std::nullopt},
                      ParseCase{"4x", std::nullopt}, ParseCase{"two", std::nullopt},
                      ParseCase{"1.5", std::nullopt},
                      ParseCase{"18446744073709551616", std::numeric_limits<std::size_t>::max()}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RuntimeWorkerEnv, SizeFollowsTheSetting) {
  // With no setting, the size comes from the CPU count and is at least 1. Unparsable text such as
  // "zero" falls back to that same value.
  const std::size_t by_cpus = rdz::runtime::worker_threads(nullptr);
  EXPECT_GE(by_cpus, 1u);
  EXPECT_EQ(rdz::runtime::worker_threads("zero"), by_cpus);
  EXPECT_EQ(rdz::runtime::worker_threads("3"), 3u);
  // 1024 is accepted and equals kMaxWorkerThreads, so the cap itself is still honoured.
  EXPECT_EQ(rdz::runtime::worker_threads("1024"), rdz::runtime::kMaxWorkerThreads);
  // Above the cap: not honoured, the size follows the CPUs (and a warning says so).
  for (const char* big : {"1025", "4294967295", "99999999999999999999999"})
    EXPECT_EQ(rdz::runtime::worker_threads(big), by_cpus) << big;
}

TEST(RuntimePool, HooksRunOncePerWorkerOnItsThread) {
  std::mutex m;
  std::map<std::thread::id, int> starts, stops;
  rdz::runtime::set_thread_hooks(
      [&] {
        std::lock_guard lk(m);
        ++starts[std::this_thread::get_id()];
      },
      [&] {
        std::lock_guard lk(m);
        ++stops[std::this_thread::get_id()];
      });
  {
    // The runtime is built after the hooks are set, so each of its three workers runs the start
    // hook.
    Runtime rt(3, "t-hooks");
    EXPECT_EQ(rt.thread_count(), 3u);
    // Enough blocking tasks to occupy every worker at once.
    std::atomic<int> arrived{0};
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::set<std::thread::id> ran_on;
    std::mutex ran_m;
    // Each task blocks until all three have arrived, so no worker can take two of them and each
    // task lands on a different thread.
    for (int i = 0; i < 3; ++i) {
      asio::post(rt.executor(), [&, released] {
        EXPECT_TRUE(rt.running_in_this_thread());
        {
          std::lock_guard lk(ran_m);
          ran_on.insert(std::this_thread::get_id());
        }
        ++arrived;
        released.wait();
      });
    }
    // The wait is bounded so that a pool running fewer than three workers fails the assertions
    // below instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (arrived < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The tasks are released before the join, since stop_and_join would otherwise wait on workers
    // that are blocked forever.
    go.set_value();
    EXPECT_EQ(ran_on.size(), 3u);
    rt.stop_and_join();
    // A second call on a stopped runtime must return without effect.
    rt.stop_and_join();  // idempotent
    std::lock_guard lk(m);
    EXPECT_EQ(starts.size(), 3u);
    EXPECT_EQ(stops.size(), 3u);
    // Every thread that started also stopped exactly once and ran one of the tasks, which ties the
    // hooks to the pool's own workers.
    for (auto& [id, n] : starts) {
      EXPECT_EQ(n, 1);
      EXPECT_EQ(stops[id], 1);
      EXPECT_EQ(ran_on.count(id), 1u);
    }
  }
  // Clears the hooks so that runtimes built later do not call lambdas holding references to this
  // test's locals.
  rdz::runtime::set_thread_hooks({}, {});
  // The test thread is not a worker, so running_in_this_thread is false even on a runtime that
  // exists.
  EXPECT_FALSE(Runtime(1, "t-none").running_in_this_thread());
}

// Work spawned from a task stays on the task's runtime.
TEST(RuntimePool, SpawnedTasksStayOnTheirRuntime) {
  Runtime other(1, "t-other");
  // The promise is shared because the detached coroutine owns its copy and may outlive this
  // scope's wait.
  auto done = std::make_shared<std::promise<std::pair<Runtime*, Runtime*>>>();
  auto fut = done->get_future();
  asio::co_spawn(
      other.executor(),
      [done]() -> asio::awaitable<void> {
        // Inside a task, current() names the runtime whose worker runs it, and spawn_executor()
        // must keep child work on that same runtime.
        Runtime* parent = rdz::runtime::current();
        auto child = co_await asio::co_spawn(
            rdz::runtime::spawn_executor(),
            []() -> asio::awaitable<Runtime*> { co_return rdz::runtime::current(); },
            asio::use_awaitable);
        done->set_value({parent, child});
      },
      asio::detached);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto [parent, child] = fut.get();
  EXPECT_EQ(parent, &other);
  EXPECT_EQ(child, &other);
  // Outside any task, on the test thread, there is no current runtime.
  EXPECT_EQ(rdz::runtime::current(), nullptr);
}

TEST(RuntimePool, ThrowingTaskDoesNotKillTheWorker) {
  Runtime rt(1, "t-throw");
  asio::post(rt.executor(), [] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  // The runtime has a single worker, so this task runs only if that worker survived the throw
  // above.
  asio::post(rt.executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

TEST(RuntimePool, StoppedRuntimeDropsPendingWorkUnrun) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    Runtime rt(2, "t-stop");
    rt.stop_and_join();
    EXPECT_TRUE(rt.stopped());
    // Work posted after the stop is held but not run; the held copy of token raises its use count
    // to 2.
    asio::post(rt.executor(), [&ran, token] { ran = true; });
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);  // destroyed with the runtime
}

TEST(RuntimePool, StopWithADeadlineLeavesAWorkerThatIsStillBusy) {
  // Left workers keep using their runtime: it is never destroyed.
  static Runtime* rt = new Runtime(2, "t-leave");
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  // The task signals that it is running and then blocks, so the stop below finds a worker that is
  // busy.
  asio::post(rt->executor(), [&entered, go] {
    entered.set_value();
    go.wait();
  });
  entered.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  rt->stop_and_join(t0 + 200ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The call waited out the whole 200 ms deadline for the busy worker, and the upper bound shows
  // it then returned without joining that worker.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(rt->stopped());
  // Lets the left worker finish its task, since the runtime is never destroyed.
  release.set_value();
}

TEST(RuntimePool, MainRuntimeIsOneAndShutdownAllStopsEveryRuntime) {
  // In a child process: shutting the main runtime down is final.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& main = rdz::runtime::main_runtime(2);
        bool same = &main == &rdz::runtime::main_runtime() && &main == &rdz::runtime::main_runtime(3) &&
                    main.thread_count() == 2;
        Runtime ble(1, "t-ble");
        std::promise<void> ran;
        asio::post(rdz::runtime::executor(), [&] { ran.set_value(); });
        ran.get_future().wait();
        rdz::runtime::shutdown_all();
        std::_Exit(same && main.stopped() && ble.stopped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A pool whose memory for its thread list cannot even be had fails at once.
TEST(RuntimePool, ImpossibleSizeThrowsAndLeavesNothingRegistered) {
  try {
    // A size of size_t's maximum cannot be built, and the error chain must start with the prefix
    // checked below.
    Runtime rt(std::numeric_limits<std::size_t>::max(), "t-huge");
    FAIL() << "built";
  } catch (const rdz::Error& e) {
    // rfind with position 0 checks only whether the chain starts with the given text.
    EXPECT_EQ(e.chain().rfind("Failed to start runtime: cannot create worker thread 1 of ", 0), 0u)
        << e.chain();
  }
  rdz::runtime::shutdown_all();  // would touch a registered, freed runtime
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Threads that cannot be created under an address-space limit: the call
// throws after joining the workers started so far, none of which ran a hook
// (a hook may wait on a lock that the building thread holds), and the main
// runtime is built anew by a later call.
TEST(RuntimePool, WorkersThatCannotStartFailTheBuildAndALaterCallTriesAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> hooks{0};
        rdz::runtime::set_thread_hooks([&] { ++hooks; }, {});
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = rlim_t{1} << 30;
        setrlimit(RLIMIT_AS, &lim);
        int failures = 0;
        for (int i = 0; i < 2; ++i) {
          try {
            rdz::runtime::main_runtime(1000);
          } catch (const rdz::Error& e) {
            // A true comparison adds 1, so failures reaches 2 only if both attempts fail with the
            // expected message.
            failures += e.chain().rfind("Failed to start runtime: cannot create worker thread ", 0) == 0;
          }
        }
        const bool none_ran = hooks == 0 && rdz::runtime::main_runtime_if_built() == nullptr;
        auto& main = rdz::runtime::main_runtime(2);
        std::promise<void> ran;
        asio::post(main.executor(), [&] { ran.set_value(); });
        ran.get_future().wait();
        rdz::runtime::shutdown_all();
        std::_Exit(failures == 2 && none_ran && hooks == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// Forks in a death-test child, so that the process starts with no runtime.
// After a runtime ran, the forked child is told so and is refused the main
// runtime at the call; forked before any, it builds one of its own.
TEST(RuntimePool, ForkedChildIsRefusedTheParentsRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in_child in a forked process and reports whether it exited with 0; std::_Exit keeps the
  // child from running destructors or atexit handlers inherited from the parent.
  auto fork_and_check = [](auto in_child) {
    pid_t pid = fork();
    if (pid == 0) std::_Exit(in_child() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_EXIT(
      {
        bool before = fork_and_check([] {
          // Forked before any runtime existed, the child is not marked as forked and can build and
          // use a main runtime of its own.
          if (rdz::runtime::forked_child()) return false;
          rdz::runtime::main_runtime(2);
          std::promise<void> ran;
          asio::post(rdz::runtime::executor(), [&] { ran.set_value(); });
          return ran.get_future().wait_for(20s) == std::future_status::ready;
        });
        rdz::runtime::main_runtime(2);
        std::promise<void> ran;
        asio::post(rdz::runtime::executor(), [&] { ran.set_value(); });
        ran.get_future().wait();
        bool after = fork_and_check([] {
          // Forked after the parent's main runtime ran, the child is marked as forked, sees no
          // main runtime, and is refused one with an error that mentions "forked".
          if (!rdz::runtime::forked_child() || rdz::runtime::main_runtime_if_built() != nullptr)
            return false;
          try {
            rdz::runtime::main_runtime();
            return false;
          } catch (const rdz::Error& e) {
            return e.chain().find("forked") != std::string::npos;
          }
        });
        std::_Exit(before && after && !rdz::runtime::forked_child() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
