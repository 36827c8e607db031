#pragma once
// What a transport feeds its received bytes to: one call per chunk, in
// arrival order, always from the one task that owns the sink. The sink is
// destroyed when that task ends (the connection or the port is gone), which
// is how whatever it feeds learns that no more bytes will come.
#include <cstdint>
#include <functional>
#include <span>

namespace rdz {

using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;

}  // namespace rdz
