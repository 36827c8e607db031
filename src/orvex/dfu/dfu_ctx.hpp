#pragma once
// The state of one upgrade and its two reports. A report never waits for the
// caller: a CallbackHandle queues it and delivers it later, in report order.
#include <cstdint>
#include <memory>

#include "orvex/enums.hpp"

namespace rdz::orvex::dfu {

inline constexpr std::uint32_t kNoOffset = 0xFFFFFFFF;

// One caller-supplied callable. Both calls return at once; the reports of one
// handle reach the callable one at a time, in the order they were made.
class CallbackHandle {
 public:
  virtual ~CallbackHandle() = default;
  virtual void deliver_state(std::uint8_t slave_id, DfuState state) = 0;
  virtual void deliver_progress(std::uint8_t slave_id, float progress) = 0;
};
using SharedCallback = std::shared_ptr<CallbackHandle>;

// A handle with the slave it reports for; logs each report on the client target.
class StateCallback {
 public:
  StateCallback(SharedCallback handle, std::uint8_t slave_id)
      : handle_(std::move(handle)), slave_id_(slave_id) {}
  void operator()(DfuState state) const;

 private:
  SharedCallback handle_;
  std::uint8_t slave_id_;
};

class ProgressCallback {
 public:
  ProgressCallback(SharedCallback handle, std::uint8_t slave_id)
      : handle_(std::move(handle)), slave_id_(slave_id) {}
  void operator()(float progress) const;

 private:
  SharedCallback handle_;
  std::uint8_t slave_id_;
};

// Copies share the callback handles.
struct DfuCtx {
  std::shared_ptr<const StateCallback> state_cb;
  std::shared_ptr<const ProgressCallback> progress_cb;
  std::uint32_t queued_offset = kNoOffset;
  DfuState state = DfuState::Idle;
};

// Stores `state` and reports it; a repeated state is neither stored nor reported.
void update_dfu_state(DfuCtx& ctx, DfuState state);
// Reports `progress` unchanged when a progress callback is installed.
void trigger_dfu_progress(const DfuCtx& ctx, float progress);
// Lets go of both callbacks: an ended upgrade holds nothing of its caller's.
void release_callables(DfuCtx& ctx);

}  // namespace rdz::orvex::dfu
