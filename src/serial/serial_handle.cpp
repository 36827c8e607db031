#include "serial/serial_handle.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/os_error.hpp"
#include "base/system_name.hpp"
#include "base/log.hpp"
#include "base/thread_exit.hpp"
#include "runtime/run_whole.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace rdz::serial {

namespace {

constexpr const char* kWriteTarget = "ra_duvuvi_zaz::python::py_serial";
constexpr const char* kStillStreaming = "this object's data stream on the port it opened before still runs";

}  // namespace

SerialPortHandle::SerialPortHandle(std::string port_name, std::uint32_t baudrate)
    : port_name_(std::move(port_name)), baudrate_(baudrate), slot_(std::make_shared<Slot>()) {}

bool SerialPortHandle::has_writer() const { return slot_->filled.load(); }

asio::awaitable<void> SerialPortHandle::start_data_stream(ChunkSink sink,
                                                          AsyncMutex::Ticket place) const {
  return start_task(slot_, port_name_, baudrate_, std::move(sink), std::move(place));
}

asio::awaitable<void> SerialPortHandle::start_task(std::shared_ptr<Slot> slot, std::string port_name,
                                                   std::uint32_t baudrate, ChunkSink sink,
                                                   AsyncMutex::Ticket place) {
  auto guard = co_await slot->lock.lock_in_turn(std::move(place));
  // The port opened before is read until it goes: a new port's listener
  // would wait for that (perhaps forever), and the start with it.
  if (slot->stream_ended && !slot->stream_ended->load())
    throw Error(fmt::format("Failed to open serial port: cannot open {}: {}", base::shown_name(port_name),
                            kStillStreaming));
  const auto executor = runtime::spawn_executor();
  SerialHalves halves;
  try {
    halves = open_serial_port(executor, port_name, baudrate);
  } catch (const Error& e) {
    throw Error("Failed to open serial port: " + e.chain());
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  slot->writer = std::move(halves.writer);
  slot->stream_ended = ended;
  slot->filled = true;
  auto [told, turn_came] = broadcast<bool>(1);
  runtime::spawn_task(asio::make_strand(executor),
                      listen_in_turn(slot, slot->turns.next(), std::move(halves.reader), std::move(sink),
                                     std::move(ended), std::move(told)),
                      asio::detached);
  // The wait below holds no lock: writes go out on the new port meanwhile.
  guard.unlock();
  // Resolves once the port before has been handed over (it has ended: only
  // its backlog is left); cancelled meanwhile, the port stays open and is
  // read all the same.
  co_await turn_came.recv();
}

asio::awaitable<void> SerialPortHandle::listen_in_turn(std::shared_ptr<Slot> slot, StreamTurns::Place place,
                                                       SerialReader reader, ChunkSink sink,
                                                       std::shared_ptr<std::atomic<bool>> ended,
                                                       Sender<bool> turn_came) {
  StreamTurns::Turn turn;
  try {
    // The port this handle opened before is handled first; this one's bytes
    // wait in the device meanwhile.
    turn = co_await slot->turns.wait(std::move(place));
    turn_came.reset();
  } catch (...) {
    rethrow_thread_exit();
    co_return;  // only the runtime stopping gets here
  }
  co_await listen_serial_stream(std::move(reader), sink, std::move(ended));
  StreamTurns::hand_over(sink, std::move(turn));
}

asio::awaitable<void> SerialPortHandle::write(std::vector<std::uint8_t> data,
                                              AsyncMutex::Ticket place) const {
  return write_task(slot_, std::move(data), std::move(place));
}

asio::awaitable<void> SerialPortHandle::write_task(std::shared_ptr<Slot> slot, std::vector<std::uint8_t> data,
                                                   AsyncMutex::Ticket place) {
  auto guard = co_await slot->lock.lock_in_turn(std::move(place));
  if (!slot->writer)
    throw Error(std::string(kWriteFailed) + "the port is not open: no data stream was started");
  std::error_code failure;
  try {
    // Its turn has come: the bytes go out whole even if the caller is cancelled.
    co_await runtime::run_whole(write_all(*slot->writer, data));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled
    failure = e.code();
  }
  if (!failure) co_return;
  RDZ_ERROR(kWriteTarget, "{}{}", kWriteFailed, base::error_text(failure));
  Error cause(base::error_text(failure));
  if (slot->stream_ended->load()) cause = cause.context("the port's data stream has ended");
  throw Error(kWriteFailed + cause.chain());
}

}  // namespace rdz::serial
