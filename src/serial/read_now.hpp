#pragma once
// Reading a line without waiting, and waiting until it holds bytes. A wait
// takes no byte, so one that a timer ends loses none: what came before the
// timer's handler ran is still there for the read that follows it. A reply
// already on the line when its deadline passes is read, never taken for silence.
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace rdz::serial {

// What a read without waiting got: `bytes` > 0; or none and `error`: the end of
// the stream (asio::error::eof) or the line's failure; or neither: the line
// holds nothing now. The descriptor is non-blocking (as every port opens).
struct ReadNow {
  std::size_t bytes = 0;
  std::error_code error;
};
ReadNow read_now(asio::posix::stream_descriptor& stream, std::span<std::uint8_t> into);

// How many bytes the line holds now, unread; 0 when it cannot tell.
std::size_t bytes_waiting(asio::posix::stream_descriptor& stream);

// Waits until the line holds bytes (or fails: the read that follows says how)
// or `timer` expires, whichever comes first, or the caller cancels.
enum class Woken { Readable, Due, Cancelled };
asio::awaitable<Woken> wait_readable(asio::posix::stream_descriptor& stream, asio::steady_timer& timer);

}  // namespace rdz::serial
