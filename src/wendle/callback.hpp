#pragma once
// The lead-off callback: asks the cap to measure a chip. It is made by
// WendleClient.start_leadoff_check around a handle of that client's
// connection, stored in the lead-off state and called by the lead-off
// processing of a looping check while it holds the lead-off lock: it only
// takes the request's place in the write order and spawns its send, never
// blocks and runs no Python.
#include <cstdint>
#include <functional>
#include <memory>

namespace rdz::wendle {

// (chip, freq, current), each the one-byte value of its cap enum.
using LeadOffCallback = std::function<void(std::uint8_t, std::uint8_t, std::uint8_t)>;
using LeadOffCallbackHandle = std::shared_ptr<const LeadOffCallback>;

}  // namespace rdz::wendle
