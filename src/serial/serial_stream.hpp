#pragma once
// An open serial port as two halves that share one connection: the read half
// for one reader, the write half for writers, usable at the same time.
//
// Contract
// - open_serial_port(executor, name, baud) opens the port raw 8N1 at `baud`
//   (any rate; termios2 for non-standard ones), VMIN=1/VTIME=0, DTR asserted
//   where the device allows it, held exclusively (flock: a second open of the
//   same port fails until every descriptor of the first is closed). It logs
//   "Connected to port: <name>" and never suspends. The halves are dup()s of
//   one descriptor registered with `executor`; the port closes once both are
//   released. Failures throw rdz::Error with the cause (callers add their own
//   prefix); nothing is logged then.
// - Each half carries its own AsyncMutex; whoever uses a half holds it.
// - A read completes with at least one byte; the end of the stream is
//   asio::error::eof and a vanished device an I/O error (a closed pty master
//   gives either).
// - listen_serial_stream(reader, sink): the listener. Holds the reader's lock
//   for its life, reads up to 1024 bytes at a time and feeds each chunk to
//   `sink`; at the end of the stream it logs "serial_read EOF, end of stream"
//   (warn) and "listen_serial_stream, end of loop" (info), on a read error
//   "failed to read from serial port: <cause>" (error); then it ends,
//   destroying the sink.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/async_mutex.hpp"
#include "runtime/chunk_sink.hpp"

namespace rdz::serial {

struct SerialHalf {
  SerialHalf(const asio::any_io_executor& executor, int fd, std::string port_name);
  SerialHalf(const SerialHalf&) = delete;
  SerialHalf& operator=(const SerialHalf&) = delete;

  std::string port_name;
  AsyncMutex lock;
  asio::posix::stream_descriptor stream;
};

using SerialReader = std::shared_ptr<SerialHalf>;
using SerialWriter = std::shared_ptr<SerialHalf>;

struct SerialHalves {
  SerialReader reader;
  SerialWriter writer;
};

inline constexpr std::size_t kSerialReadSize = 1024;

SerialHalves open_serial_port(const asio::any_io_executor& executor, const std::string& port_name,
                              std::uint32_t baud_rate);

// Writes every byte of `data` (the caller holds the half's lock if it shares
// it). Throws asio::system_error; bytes written before a failure stay written.
asio::awaitable<void> write_all(SerialHalf& writer, std::span<const std::uint8_t> data);

// What opens the record and the error of every write that did not go out.
inline constexpr const char* kWriteFailed = "Failed to write to serial port: ";

// `ended`, if given, is set as the listener ends, before the sink is destroyed.
asio::awaitable<void> listen_serial_stream(SerialReader reader, ChunkSink sink,
                                           std::shared_ptr<std::atomic<bool>> ended = {});

}  // namespace rdz::serial
