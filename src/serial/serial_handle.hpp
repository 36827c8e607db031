#pragma once
// SerialPortHandle: the serial endpoint of one Python object (the serial
// stream class, the sensor kit's device): port name, baud rate and a write
// slot shared by every copy of the handle.
//
// Contract
// - Constructing opens nothing, checks nothing and cannot fail. Copies share
//   the one write slot (an AsyncMutex over at most one write half).
// - reserve_write() takes a place in the slot's queue in the calling thread;
//   starts and writes that pass their place run in call order, so a write
//   called after a start (even one not yet awaited) sees the port it opened.
// - start_data_stream(sink, place): opens the port at the handle's rate
//   (serial_stream.hpp), stores the write half in the slot (replacing an
//   earlier one) and spawns listen_serial_stream feeding `sink` on the
//   calling worker's runtime. The listener reads nothing before the port
//   this handle opened before has been handed over (stream_turns.hpp): that
//   one's listener has ended and its sink has handled everything it was fed,
//   so a device that came back (its name now a new device node) is handled
//   after the old one, into a new parser too. The start returns once the
//   listener's turn has come, waiting without the slot's lock, so writes go
//   out on the new port meanwhile (cancelled, the port stays open and is
//   read). A start while the listener of the port opened before still runs
//   opens nothing: that port could stream on for ever (its name may now
//   point to another device), so it throws rdz::Error "Failed to open serial
//   port: cannot open <port>: this object's data stream on the port it
//   opened before still runs". An open
//   failure throws rdz::Error "Failed to open serial port: " + the cause in
//   its multi-line form. Either way the slot is left as it was and `sink` is
//   destroyed, so nothing is left behind.
// - write(data, place): writes all of `data` when the slot holds a write
//   half. Without one (no stream was started) it writes nothing and throws
//   rdz::Error "Failed to write to serial port: the port is not open: ...".
//   A failed write is logged at error level, target
//   ra_duvuvi_zaz::python::py_serial, "Failed to write to serial port: " +
//   the I/O error, and thrown as rdz::Error with the same prefix and the
//   cause chain (led by "the port's data stream has ended" once the listener
//   has ended): bytes that did not all go out are never a success. Writes of
//   one handle never interleave, and each goes out whole: cancelled before
//   its turn it writes nothing, once its turn has come it finishes
//   (runtime/run_whole.hpp) and the awaitable then ends as cancelled.
// - The port stays open while the listener reads it or the slot holds its
//   write half; releasing every copy of the handle releases the slot.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/chunk_sink.hpp"
#include "runtime/stream_turns.hpp"
#include "serial/serial_stream.hpp"

namespace rdz::serial {

class SerialPortHandle {
 public:
  SerialPortHandle(std::string port_name, std::uint32_t baudrate);

  const std::string& port_name() const noexcept { return port_name_; }
  std::uint32_t baudrate() const noexcept { return baudrate_; }

  // Any thread, never blocks.
  AsyncMutex::Ticket reserve_write() const { return slot_->lock.reserve(); }

  // `place` may be empty (then the start queues when it runs).
  asio::awaitable<void> start_data_stream(ChunkSink sink, AsyncMutex::Ticket place = {}) const;
  asio::awaitable<void> write(std::vector<std::uint8_t> data, AsyncMutex::Ticket place = {}) const;

  // Whether the slot holds a write half now (a snapshot, for tests).
  bool has_writer() const;

 private:
  struct Slot {
    AsyncMutex lock;
    SerialWriter writer;  // under `lock`
    std::shared_ptr<std::atomic<bool>> stream_ended;  // under `lock`; set as the writer's listener ends
    std::atomic<bool> filled{false};
    StreamTurns turns;  // of the ports this handle opens, in opening order
  };

  // The coroutines take copies, made when the call returns its awaitable: the
  // awaitable starts later and may outlive the handle it was called on.
  static asio::awaitable<void> start_task(std::shared_ptr<Slot> slot, std::string port_name,
                                          std::uint32_t baudrate, ChunkSink sink, AsyncMutex::Ticket place);
  // The listener, once the port opened before has been handed over; it lets
  // go of `turn_came` then.
  static asio::awaitable<void> listen_in_turn(std::shared_ptr<Slot> slot, StreamTurns::Place place,
                                              SerialReader reader, ChunkSink sink,
                                              std::shared_ptr<std::atomic<bool>> ended, Sender<bool> turn_came);
  static asio::awaitable<void> write_task(std::shared_ptr<Slot> slot, std::vector<std::uint8_t> data,
                                          AsyncMutex::Ticket place);

  std::string port_name_;
  std::uint32_t baudrate_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace rdz::serial
