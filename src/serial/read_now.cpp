/*
 * Reads a serial descriptor without waiting, and waits until it becomes readable. read_now and
 * bytes_waiting ask the kernel directly and never suspend. wait_readable races readiness against a
 * timer without taking any byte.
 */
#include "serial/read_now.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>

namespace rdz::serial {

ReadNow read_now(asio::posix::stream_descriptor& stream, std::span<std::uint8_t> into) {
  // An empty buffer returns before the syscall, because a zero-length read would return 0 and be
  // taken for the end of the stream.
  if (into.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(stream.native_handle(), into.data(), into.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, asio::error::eof};
    if (errno == EINTR) continue;
    // Nothing is buffered on the non-blocking descriptor, so the result is zero bytes and no
    // error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, std::error_code(errno, asio::error::get_system_category())};
  }
}

std::size_t bytes_waiting(asio::posix::stream_descriptor& stream) {
  int n = 0;
  if (::ioctl(stream.native_handle(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

asio::awaitable<Woken> wait_readable(asio::posix::stream_descriptor& stream, asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  // Whichever wait completes first ends the `||` and cancels the other; index 0 is the descriptor.
  auto woken = co_await (stream.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                         timer.async_wait(kTuple));
  const std::error_code ec =
      woken.index() == 0 ? std::get<0>(std::get<0>(woken)) : std::get<0>(std::get<1>(woken));
  if (ec == asio::error::operation_aborted) co_return Woken::Cancelled;
  co_return woken.index() == 0 ? Woken::Readable : Woken::Due;
}

}  // namespace rdz::serial
