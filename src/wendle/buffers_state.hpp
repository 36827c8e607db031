#pragma once
// The state behind buffers.hpp, shared by its reader side and its handler
// side (kept apart so code that only reads links without the schema).
#include <atomic>
#include <cstdint>
#include <mutex>

#include "wendle/buffers.hpp"
#include "wendle/ring.hpp"

namespace rdz::wendle::detail {

struct EegState {
  std::mutex config_mutex;
  EegConfigValues config;
  std::mutex buffer_mutex;
  Ring<EegPacket> buffer;
  std::atomic<std::uint64_t> len{kDefaultBufferLen};
};

struct ImuState {
  std::mutex buffer_mutex;
  Ring<ImuRow> buffer;
  std::atomic<std::uint64_t> len{kDefaultBufferLen};
};

EegState& eeg();
ImuState& imu();

}  // namespace rdz::wendle::detail
