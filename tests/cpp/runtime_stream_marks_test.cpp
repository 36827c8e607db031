// Marks in a channel's item order: each reaches its reader's pass once every
// item before it has been handled and before any after it, whoever places it
// and however far behind the reader is, lags included.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/stream_marks.hpp"

namespace {

// Remembers where it was placed; the test's pass records what the reader had
// handled when it came.
struct Placed final : rdz::StreamMark {
  explicit Placed(std::uint64_t at) : at(at) {}
  std::uint64_t at;
  void reached() const noexcept override {}
};

// The reader keeps up (`capacity` holds every item), or lags (it does not):
// a mark lagged past comes where the reader resumes, never earlier.
class StreamMarksOrder : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StreamMarksOrder, EachMarkComesAfterTheItemsBeforeIt) {
  const bool keeps_up = GetParam() > 20000;
  auto [tx, rx] = rdz::broadcast<int>(GetParam());
  std::atomic<std::uint64_t> handled{0};  // items the reader is done with
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> passed;  // (placed at, handled then)
  rdz::StreamMarks marks(rx.position(), [&](const rdz::StreamMarkRef& mark) {
    std::lock_guard lk(m);
    passed.emplace_back(static_cast<const Placed&>(*mark).at, handled.load());
  });
  constexpr int kItems = 20000;
  std::thread reader([&, rx = std::move(rx)]() mutable {
    for (;;) {
      auto r = rx.try_recv();
      if (r.closed) break;
      if (r.empty()) {
        std::this_thread::yield();
        continue;
      }
      if (r.item) marks.reader_at(rx.position() - 1);
      handled.store(rx.position());  // a lag skips what it missed
      marks.reader_at(rx.position());
    }
  });
  std::vector<std::uint64_t> placed;
  for (int i = 0; i < kItems; ++i) {
    tx.send(i);
    if (i % 97 == 0) {
      const std::uint64_t at = tx.next_position();
      placed.push_back(at);
      marks.place(at, std::make_shared<Placed>(at));
    }
  }
  tx.reset();
  reader.join();
  std::lock_guard lk(m);
  ASSERT_EQ(passed.size(), placed.size());
  for (std::size_t k = 0; k < passed.size(); ++k) {
    EXPECT_EQ(passed[k].first, placed[k]);
    if (keeps_up) {
      EXPECT_EQ(passed[k].second, placed[k]) << "mark " << k;
    } else {
      EXPECT_GE(passed[k].second, placed[k]) << "mark " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, StreamMarksOrder, ::testing::Values(std::size_t{32768}, std::size_t{64}),
                         [](const auto& info) { return info.param > 20000 ? "KeepingUp" : "Lagging"; });

TEST(StreamMarks, AMarkPlacedBehindAnIdleReaderPassesAtOnce) {
  int passes = 0;
  rdz::StreamMarks marks(5, [&](const rdz::StreamMarkRef&) { ++passes; });
  marks.place(5, std::make_shared<Placed>(5));
  EXPECT_EQ(passes, 1);
  marks.place(6, std::make_shared<Placed>(6));
  EXPECT_EQ(passes, 1);
  marks.reader_at(6);
  EXPECT_EQ(passes, 2);
}

// A reader that starts held passes nothing, a mark at its own position
// included, until it first reports; then every due mark in placing order.
TEST(StreamMarks, AHeldReaderPassesNothingBeforeItReports) {
  std::vector<std::uint64_t> passed;
  rdz::StreamMarks marks(5, [&](const rdz::StreamMarkRef& m) { passed.push_back(static_cast<const Placed&>(*m).at); },
                         rdz::StreamMarks::Start::Held);
  marks.place(5, std::make_shared<Placed>(5));
  marks.place(7, std::make_shared<Placed>(7));
  EXPECT_TRUE(passed.empty());
  marks.reader_at(5);
  EXPECT_EQ(passed, (std::vector<std::uint64_t>{5}));
  marks.place(5, std::make_shared<Placed>(5));  // behind it now: at once
  marks.reader_at(7);
  EXPECT_EQ(passed, (std::vector<std::uint64_t>{5, 5, 7}));
}

}  // namespace
