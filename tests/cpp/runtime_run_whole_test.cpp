// run_whole: writes behind an AsyncMutex over a socket pair whose reader
// waits, cancelled before their turn and halfway through.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/run_whole.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using rdz::AsyncMutex;
using rdz::runtime::Runtime;
using rdz::runtime::run_whole;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Done means the write ended whole; Aborted means the coroutine ended with operation_aborted;
// Failed covers any other error, and any exception that reaches spawn's handler.
enum class Outcome { Done, Aborted, Failed };

// One write of `data` in its turn on `line`, as the transports do it.
// `writing`, when given, names the writer whose turn it is.
asio::awaitable<Outcome> write_in_turn(AsyncMutex& line, AsyncMutex::Ticket ticket, Socket& socket,
                                       const std::vector<std::uint8_t>& data,
                                       std::atomic<int>* writing = nullptr, int id = 0) {
  try {
    // Waits for this ticket's turn. A cancellation that arrives while it waits ends the call with
    // operation_aborted. The guard is held until the write ends, so the next ticket keeps waiting.
    auto guard = co_await line.lock(std::move(ticket));
    // The writer's id is published only once it holds the line, so the canceller targets the
    // writer whose turn it is.
    if (writing != nullptr) writing->store(id);
    // run_whole lets a write that has started finish even when cancelled, and only then reports
    // the cancellation.
    co_await run_whole(asio::async_write(socket, asio::buffer(data), asio::use_awaitable));
    co_return Outcome::Done;
  } catch (const asio::system_error& e) {
    co_return e.code() == asio::error::operation_aborted ? Outcome::Aborted : Outcome::Failed;
  }
}

template <class Ex>
std::future<Outcome> spawn(Ex ex, asio::awaitable<Outcome> body, asio::cancellation_slot slot) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto fut = done->get_future();
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(slot, [done](std::exception_ptr e, Outcome o) {
                   done->set_value(e ? Outcome::Failed : o);
                 }));
  return fut;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // Byte i is seed plus 7·i, truncated to 8 bits; seed 1 gives 1, 8, 15 and so on, so records made
  // with different seeds differ.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Reads from the blocking far end until `n` bytes came or a quiet second passed.
std::vector<std::uint8_t> read_far_end(Socket& far, std::size_t n) {
  std::vector<std::uint8_t> got;
  // In non-blocking mode read_some returns at once with an error when nothing is waiting, and the
  // loop then sleeps for 2 ms.
  far.non_blocking(true);
  auto quiet_since = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buf(65536);
  while (got.size() < n && std::chrono::steady_clock::now() - quiet_since < 1s) {
    asio::error_code ec;
    const std::size_t k = far.read_some(asio::buffer(buf), ec);
    if (k > 0) {
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
      // Each arrival restarts the one-second quiet window, so the read ends one second after the
      // last byte or as soon as n bytes have arrived.
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return got;
}

class RuntimeRunWhole : public ::testing::Test {
 protected:
  Runtime rt{2, "t-run-whole"};
  // One strand runs every writer and every cancellation, so these never run at the same time.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(rt.executor());
  Socket near{rt.context()}, far{rt.context()};
  void SetUp() override {
    asio::local::connect_pair(near, far);
    // Small buffers make a large write fill the socket and wait until the far end reads.
    near.set_option(asio::socket_base::send_buffer_size(4096));
    far.set_option(asio::socket_base::receive_buffer_size(4096));
  }
  void cancel(asio::cancellation_signal& sig) {
    // The signal is emitted on the writers' strand rather than on the test thread.
    asio::post(strand, [&sig] { sig.emit(asio::cancellation_type::terminal); });
  }
};

// A write cancelled while the far end does not read finishes; the one queued
// behind it, cancelled before its turn, writes nothing; the next goes whole.
TEST_F(RuntimeRunWhole, StartedWriteFinishesQueuedOneWritesNothing) {
  AsyncMutex line;
  const auto big = pattern(1 << 20, 1), skipped = pattern(1000, 2), last = pattern(3000, 3);
  asio::cancellation_signal sig_big, sig_skipped, sig_last;
  // Tickets are reserved in order, so t1 holds the line first and t2 and t3 queue behind it.
  auto t1 = line.reserve(), t2 = line.reserve(), t3 = line.reserve();
  auto f1 = spawn(strand, write_in_turn(line, std::move(t1), near, big), sig_big.slot());
  auto f2 = spawn(strand, write_in_turn(line, std::move(t2), near, skipped), sig_skipped.slot());
  auto f3 = spawn(strand, write_in_turn(line, std::move(t3), near, last), sig_last.slot());
  std::this_thread::sleep_for(100ms);  // the first write fills the socket and waits
  cancel(sig_big);
  cancel(sig_skipped);
  EXPECT_EQ(f2.wait_for(10s), std::future_status::ready) << "a write before its turn ends at once";
  EXPECT_EQ(f2.get(), Outcome::Aborted);
  EXPECT_EQ(f1.wait_for(200ms), std::future_status::timeout) << "the started write waits for the line";

  // The far end must receive the whole 1 MiB record and then last; the cancelled skipped record
  // must not appear.
  std::vector<std::uint8_t> want(big);
  want.insert(want.end(), last.begin(), last.end());
  EXPECT_EQ(read_far_end(far, want.size()), want);
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f1.get(), Outcome::Aborted) << "the cancelled caller still ends cancelled";
  ASSERT_EQ(f3.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f3.get(), Outcome::Done);
}

TEST_F(RuntimeRunWhole, ResultAndFailurePassThrough) {
  auto body = [&]() -> asio::awaitable<Outcome> {
    const auto data = pattern(100, 4);
    // run_whole passes the inner result through, here the number of bytes written.
    const std::size_t n = co_await run_whole(asio::async_write(near, asio::buffer(data), asio::use_awaitable));
    if (n != data.size()) co_return Outcome::Failed;
    try {
      co_await run_whole([]() -> asio::awaitable<void> {
        throw std::runtime_error("write failed");
        // The unreachable co_return makes the lambda a coroutine, so the throw happens inside the
        // awaited operation.
        co_return;
      }());
    } catch (const std::runtime_error&) {
      co_return Outcome::Done;
    }
    co_return Outcome::Failed;
  };
  // An empty slot means this coroutine cannot be cancelled.
  auto f = spawn(strand, body(), {});
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), Outcome::Done);
  EXPECT_EQ(read_far_end(far, 100), pattern(100, 4));
}

// Writers cancelled at random moments during their turn while the far end
// reads slowly: what arrives is a sequence of whole records, in ticket order.
TEST_F(RuntimeRunWhole, CancelledWritersNeverTearARecord) {
  constexpr int kWriters = 60;
  constexpr std::size_t kSize = 20000;  // several times what the socket holds
  AsyncMutex line;
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::unique_ptr<asio::cancellation_signal>> sigs;
  std::vector<std::future<Outcome>> done;
  for (int i = 0; i < kWriters; ++i) {
    records.push_back(std::vector<std::uint8_t>(kSize, static_cast<std::uint8_t>(i)));
    sigs.push_back(std::make_unique<asio::cancellation_signal>());
  }
  std::atomic<int> writing{-1};
  for (int i = 0; i < kWriters; ++i)
    done.push_back(
        spawn(strand, write_in_turn(line, line.reserve(), near, records[i], &writing, i), sigs[i]->slot()));

  std::vector<std::uint8_t> got;
  // The reader drains slowly, with a 4096-byte buffer and a 200 µs pause after each read, and
  // stops after one second with no data.
  std::thread reader([&] {
    far.non_blocking(true);
    std::vector<std::uint8_t> buf(4096);
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < 1s) {
      asio::error_code ec;
      const std::size_t k = far.read_some(asio::buffer(buf), ec);
      if (k > 0) {
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
        quiet_since = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(200us);
    }
  });
  std::mt19937 rng(7);
  std::vector<bool> cancelled(kWriters, false);
  // The loop makes 15 attempts at random gaps of under 4 ms, each cancelling the current writer.
  // The fixed seed makes the timing pattern repeatable.
  for (int n = 0; n < kWriters / 4; ++n) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    const int at = writing.load();
    if (at < 0 || cancelled[at]) continue;
    cancelled[at] = true;
    cancel(*sigs[at]);
  }
  reader.join();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // Only whole records arrive, so the byte count must be a multiple of kSize.
  ASSERT_EQ(got.size() % kSize, 0u);
  int previous = -1;
  // Each record is filled with its writer's index. The indices must rise strictly, with skipped
  // writers missing, and every byte of a record must match its first byte.
  for (std::size_t at = 0; at < got.size(); at += kSize) {
    const int id = got[at];
    EXPECT_GT(id, previous);
    previous = id;
    for (std::size_t k = 0; k < kSize; ++k) ASSERT_EQ(got[at + k], id) << "torn at byte " << at + k;
  }
  // A writer cancelled just after its write ended is done all the same.
  int aborted = 0;
  for (int i = 0; i < kWriters; ++i) {
    const Outcome o = done[i].get();
    aborted += o == Outcome::Aborted;
    EXPECT_TRUE(o == Outcome::Done || (cancelled[i] && o == Outcome::Aborted)) << i;
  }
  // At least one cancellation must take effect; otherwise the test exercised nothing.
  EXPECT_GT(aborted, 0);
}

}  // namespace
