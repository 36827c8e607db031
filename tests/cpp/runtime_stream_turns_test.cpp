// The streams of one transport take their turns in the order they began: a
// stream's turn comes once the one before has handed over (its sink's mark
// reached or dropped), and a place whose task never ran lets no later stream
// pass one that is still handing over.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/stream_turns.hpp"

using namespace std::chrono_literals;
using rdz::StreamTurns;

namespace {

// A sink that hands its bytes on to be handled later: it keeps the marks it
// is given until the test lets them go.
struct KeptMarks {
  std::mutex m;
  std::vector<rdz::StreamMarkRef> marks;
  rdz::ChunkSink sink() {
    return rdz::ChunkSink([](std::span<const std::uint8_t>) {}, [this](const rdz::StreamMarkRef& mark) {
      std::lock_guard lk(m);
      marks.push_back(mark);
    });
  }
  std::size_t size() {
    std::lock_guard lk(m);
    return marks.size();
  }
  void let_go() {
    std::vector<rdz::StreamMarkRef> gone;
    std::lock_guard lk(m);
    gone.swap(marks);
  }
};

// Waits for `place` on the runtime; the future is ready with the turn.
std::future<StreamTurns::Turn> wait_for_turn(rdz::runtime::Runtime& rt, StreamTurns& turns, StreamTurns::Place place) {
  auto done = std::make_shared<std::promise<StreamTurns::Turn>>();
  auto f = done->get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), turns.wait(std::move(place)),
                 [done](std::exception_ptr e, StreamTurns::Turn turn) {
                   if (e) done->set_exception(e);
                   else done->set_value(std::move(turn));
                 });
  return f;
}

}  // namespace

TEST(StreamTurns, EachStreamWaitsForTheOneBeforeToHandOver) {
  rdz::runtime::Runtime rt{2, "turns-test"};
  StreamTurns turns;
  auto first = turns.next();
  auto never_ran = turns.next();
  auto third = turns.next();
  auto first_turn = wait_for_turn(rt, turns, std::move(first));
  ASSERT_EQ(first_turn.wait_for(20s), std::future_status::ready);
  auto third_turn = wait_for_turn(rt, turns, std::move(third));
  never_ran.reset();  // its task never started: it gives its place up

  KeptMarks handled_later;
  StreamTurns::hand_over(handled_later.sink(), first_turn.get());
  EXPECT_EQ(handled_later.size(), 1u);
  EXPECT_EQ(third_turn.wait_for(200ms), std::future_status::timeout) << "the first stream is still being handled";
  handled_later.let_go();  // reached (or dropped): the first stream is handed over
  ASSERT_EQ(third_turn.wait_for(20s), std::future_status::ready);
  auto turn = third_turn.get();
  EXPECT_TRUE(turn.owns_lock());

  // A sink that handles what it is fed at once hands over at once.
  auto fourth = turns.next();
  auto fourth_turn = wait_for_turn(rt, turns, std::move(fourth));
  StreamTurns::hand_over(rdz::ChunkSink([](std::span<const std::uint8_t>) {}), std::move(turn));
  EXPECT_EQ(fourth_turn.wait_for(20s), std::future_status::ready);
}
