#pragma once
// The state behind buffers.hpp, shared by its reader side and its handler
// side (kept apart so code that only reads links without the schema).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "wendle/blocking.hpp"
#include "wendle/buffers.hpp"
#include "wendle/ring.hpp"

namespace rdz::wendle::detail {

struct EegState {
  static constexpr std::size_t kPerAppend = 4;  // blocks of one message
  ProcessMutex config_mutex{base::LockRank::EegConfig};
  EegConfigValues config;
  ProcessMutex buffer_mutex{base::LockRank::EegBuffer};
  Ring<EegPacket> buffer;
  std::atomic<std::uint64_t> len{kDefaultBufferLen};
};

struct ImuState {
  static constexpr std::size_t kPerAppend = 1;
  ProcessMutex buffer_mutex{base::LockRank::ImuBuffer};
  Ring<ImuRow> buffer;
  std::atomic<std::uint64_t> len{kDefaultBufferLen};
};

EegState& eeg();
ImuState& imu();

inline std::size_t clamp_len(std::uint64_t len) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(len, SIZE_MAX));
}

// The most entries a buffer holds under its length setting: the length, and
// one append before its trim. What its ring is fitted to.
template <class State>
std::size_t most_held(const State& s) {
  const std::size_t len = clamp_len(s.len.load(std::memory_order_relaxed));
  return len > SIZE_MAX - State::kPerAppend ? SIZE_MAX : len + State::kPerAppend;
}

// Hands the heap's free pages back to the system: the blocks of a buffer's
// entries lie between other allocations, so freeing them alone leaves them
// resident.
void return_free_pages() noexcept;

// The slots a Ring::fit let go. Declared before the buffer's lock, it drops
// them once the lock is released; a large drop also returns the free pages,
// without the interpreter lock (it walks the whole heap).
template <class T>
class ReleasedSlots {
 public:
  ReleasedSlots() = default;
  ReleasedSlots(const ReleasedSlots&) = delete;
  ReleasedSlots& operator=(const ReleasedSlots&) = delete;
  void hold(std::vector<T> slots) { slots_ = std::move(slots); }
  ~ReleasedSlots() {
    if (slots_.size() < kLargeRelease) return;
    run_blocking(
        [](void* self) {
          std::vector<T>().swap(static_cast<ReleasedSlots*>(self)->slots_);
          return_free_pages();
        },
        this);
  }

 private:
  static constexpr std::size_t kLargeRelease = std::size_t{1} << 16;
  std::vector<T> slots_;
};

}  // namespace rdz::wendle::detail
