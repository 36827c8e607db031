#pragma once
// The upgrade records of the process, one per hand: a hand is its serial
// line and its slave id, so hands with the same id on two lines never block
// each other. Records are created on first use and live until the process ends.
#include <cstdint>
#include <memory>
#include <string>

#include "orvex/dfu/dfu_ctx.hpp"
#include "runtime/async_mutex.hpp"

namespace rdz::orvex::dfu {

struct OrvexDevice {
  OrvexDevice(std::string port, std::uint8_t slave) : port_name(std::move(port)), slave_id(slave) {}
  const std::string port_name;
  const std::uint8_t slave_id;
  AsyncMutex mutex;
  DfuCtx dfu;  // under `mutex`
};

std::shared_ptr<OrvexDevice> get_device(const std::string& port_name, std::uint8_t slave_id);

// A record admits a start when nothing runs for it.
constexpr bool admits_start(DfuState state) {
  return state == DfuState::Idle || state == DfuState::Completed || state == DfuState::Aborted;
}

}  // namespace rdz::orvex::dfu
