/*
 * Exercises serial I/O against a pseudo-terminal from PtyPeer, with bytes fed and read at its
 * master side. The cases cover open_serial_port's reader and writer halves, SerialPortHandle's
 * data stream and writes, and UpgradeLine frame writes. Each test runs coroutines on a Runtime
 * through run_sync and checks log records by level, target and message prefix through LogCapture.
 * Failures arrive as rdz::Error, and the helpers turn them into chain() text for exact comparison.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "log_capture.hpp"
#include "orvex/dfu/line.hpp"
#include "serial/serial_handle.hpp"
#include "serial/serial_stream.hpp"
#include "transport_test_support.hpp"

using namespace rdz::testing;
using rdz::log::Level;
using rdz::runtime::Runtime;
using rdz::serial::SerialPortHandle;

namespace {

// The search covers every captured line, and rfind(prefix, 0) == 0 is true only when the message
// starts with the prefix.
bool logged(Level level, const std::string& target, const std::string& prefix) {
  for (const auto& l : LogCapture::instance().lines())
    if (l.level == level && l.target == target && l.message.rfind(prefix, 0) == 0) return true;
  return false;
}
constexpr const char* kPortTarget = "ra_duvuvi_zaz::serial::serialport";
constexpr const char* kWriteTarget = "ra_duvuvi_zaz::python::py_serial";

// An empty return means the start succeeded; otherwise the full error chain is returned, causes
// included.
std::string start_failure(Runtime& rt, const SerialPortHandle& handle, SinkProbe& probe) {
  try {
    run_sync(rt, handle.start_data_stream(probe.sink()));
  } catch (const rdz::Error& e) {
    return e.chain();
  }
  return "";
}

// The data is moved into the write. As with start_failure, an empty string means the write
// succeeded.
std::string write_failure(Runtime& rt, const SerialPortHandle& handle, std::vector<std::uint8_t> data) {
  try {
    run_sync(rt, handle.write(std::move(data)));
  } catch (const rdz::Error& e) {
    return e.chain();
  }
  return "";
}

class SerialStreamTest : public ::testing::Test {
 protected:
  // Capturing starts before each test body so that logged() can see the records of opens, reads
  // and writes.
  void SetUp() override { LogCapture::instance().start(); }
  Runtime rt{2, "serial-test"};
  // Members are destroyed in reverse order, so the pty goes before the runtime.
  PtyPeer pty;
};

}  // namespace

TEST_F(SerialStreamTest, HalvesReadAndWriteOneConnection) {
  auto halves = run_sync(rt, [](std::string path) -> asio::awaitable<rdz::serial::SerialHalves> {
    // The port is opened on the coroutine's own executor at 250000 baud.
    co_return rdz::serial::open_serial_port(co_await asio::this_coro::executor, path, 250000);
  }(pty.path()));
  EXPECT_TRUE(logged(Level::Info, kPortTarget, "Connected to port: " + pty.path()));
  // Distinct native handles show that the reader and writer hold separate descriptors for one
  // port.
  EXPECT_NE(halves.reader->stream.native_handle(), halves.writer->stream.native_handle());

  run_sync(rt, [](rdz::serial::SerialWriter w) -> asio::awaitable<void> {
    // The guard g keeps the writer's lock held for the whole write_all call.
    auto g = co_await w->lock.lock();
    const std::vector<std::uint8_t> data{1, 2, 3};
    co_await rdz::serial::write_all(*w, data);
  }(halves.writer));
  EXPECT_EQ(read_exactly(pty.master(), 3), (std::vector<std::uint8_t>{1, 2, 3}));

  write_all_fd(pty.master(), {9, 8});
  auto got = run_sync(rt, [](rdz::serial::SerialReader r) -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(16);
    // async_read_some may return fewer bytes than the 16-byte buffer; resizing to n keeps only the
    // two that arrived.
    auto n = co_await r->stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
    buf.resize(n);
    co_return buf;
  }(halves.reader));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{9, 8}));

  // Held exclusively until both halves are gone.
  halves.reader.reset();
  EXPECT_THROW(run_sync(rt, [](std::string path) -> asio::awaitable<void> {
                 rdz::serial::open_serial_port(co_await asio::this_coro::executor, path, 9600);
                 co_return;
               }(pty.path())),
               rdz::Error);
  halves.writer.reset();
  EXPECT_NO_THROW(run_sync(rt, [](std::string path) -> asio::awaitable<void> {
    rdz::serial::open_serial_port(co_await asio::this_coro::executor, path, 9600);
    co_return;
  }(pty.path())));
}

TEST_F(SerialStreamTest, HandleStreamsAndWritesInOrder) {
  // Constructing the handle opens nothing; the port is opened only by start_data_stream.
  SerialPortHandle handle(pty.path(), 115200);
  // Before any start: nothing is written, nothing logged, and the write says why.
  EXPECT_EQ(write_failure(rt, handle, {0x55}),
            "Failed to write to serial port: the port is not open: no data stream was started");
  EXPECT_FALSE(logged(Level::Error, kWriteTarget, "Failed to write to serial port: "));
  EXPECT_FALSE(handle.has_writer());

  SinkProbe probe;
  run_sync(rt, handle.start_data_stream(probe.sink()));
  probe.release();
  EXPECT_TRUE(logged(Level::Info, kPortTarget, "Connected to port: " + pty.path()));
  // Starting the stream sends nothing to the device: nothing arrives at the master within 100 ms.
  EXPECT_TRUE(read_available(pty.master(), 100ms).empty());

  std::vector<std::uint8_t> device(3000);
  // Byte i is i*7 mod 256, so 3000 bytes catch loss or reordering across several reads that the
  // listener may need.
  for (std::size_t i = 0; i < device.size(); ++i) device[i] = static_cast<std::uint8_t>(i * 7);
  write_all_fd(pty.master(), device);
  ASSERT_TRUE(wait_until([&] { return probe.size() >= device.size(); }));
  EXPECT_EQ(probe.bytes(), device);

  // Writes placed at call time go out whole and in call order.
  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<std::future<void>> pending;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> w(300, static_cast<std::uint8_t>(i));
    expected.insert(expected.end(), w.begin(), w.end());
    // Places are reserved here, in loop order, before the writes run on separate async threads in
    // any order. The device must still see blocks 0 to 7, each 300 bytes, 2400 bytes in all.
    auto place = handle.reserve_write();
    pending.push_back(std::async(std::launch::async, [&, w, p = std::move(place)]() mutable {
      run_sync(rt, handle.write(w, std::move(p)));
    }));
  }
  EXPECT_EQ(read_exactly(pty.master(), expected.size()), expected);
  // get() rethrows any exception a write's thread raised.
  for (auto& f : pending) f.get();
}

TEST_F(SerialStreamTest, FailedOpensLeaveNothingBehind) {
  SerialPortHandle holder(pty.path(), 9600);
  SinkProbe first;
  run_sync(rt, holder.start_data_stream(first.sink()));
  first.release();

  SerialPortHandle second(pty.path(), 9600);
  SinkProbe refused;
  // The holder already has the port open, so a second handle on the same path must fail to open
  // it.
  const std::string busy = start_failure(rt, second, refused);
  EXPECT_EQ(busy.rfind("Failed to open serial port: ", 0), 0u) << busy;
  refused.release();
  // After a failed start the refused sink is no longer alive and the handle has no writer.
  EXPECT_FALSE(refused.alive());
  EXPECT_FALSE(second.has_writer());

  SerialPortHandle missing("/dev/rdz-no-such-port", 9600);
  SinkProbe none;
  const std::string absent = start_failure(rt, missing, none);
  EXPECT_EQ(absent.rfind("Failed to open serial port: ", 0), 0u) << absent;
  // The system's error text for the missing device is kept in the chain.
  EXPECT_NE(absent.find("No such file or directory"), std::string::npos) << absent;

  // The first stream goes on, fed once.
  write_all_fd(pty.master(), {1, 2, 3});
  // The holder's stream still delivers exactly these three bytes after the failed starts.
  ASSERT_TRUE(wait_until([&] { return first.size() == 3; }));
}

// The handle's name now points to another device while the port it opened
// still streams: a start fails at once and opens nothing, the first stream
// and the handle's writes go on. Once that stream has ended, a start opens
// the device the name points to.
TEST_F(SerialStreamTest, AStartWhileTheEarlierPortStreamsFailsAtOnce) {
  // mkdtemp replaces the Xs in place. The name is a symlink to the first pty, so repointing it
  // later does not disturb the open port.
  char dir_template[] = "/tmp/rdz-serial-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, name = dir + "/kit";
  ASSERT_EQ(::symlink(pty.path().c_str(), name.c_str()), 0);
  SerialPortHandle handle(name, 9600);
  SinkProbe first;
  run_sync(rt, handle.start_data_stream(first.sink()));
  first.release();

  PtyPeer other;
  const std::string next = name + ".next";
  ASSERT_EQ(::symlink(other.path().c_str(), next.c_str()), 0);
  // rename swaps the link over to the second pty in one step.
  ASSERT_EQ(::rename(next.c_str(), name.c_str()), 0);
  SinkProbe refused;
  EXPECT_EQ(start_failure(rt, handle, refused),
            "Failed to open serial port: cannot open " + name +
                ": this object's data stream on the port it opened before still runs");
  refused.release();
  EXPECT_FALSE(refused.alive());

  // Writes still go to the port that was opened, not to the new target of the name.
  run_sync(rt, handle.write({4, 5}));
  EXPECT_EQ(read_exactly(pty.master(), 2), (std::vector<std::uint8_t>{4, 5}));
  write_all_fd(pty.master(), {1, 2, 3});
  ASSERT_TRUE(wait_until([&] { return first.size() == 3; }));

  // Closing the master ends the first stream; only after that does a start succeed, this time on
  // the second pty.
  pty.close_master();
  ASSERT_TRUE(wait_until([&] { return !first.alive(); }));
  SinkProbe second;
  run_sync(rt, handle.start_data_stream(second.sink()));
  second.release();
  run_sync(rt, handle.write({6}));
  EXPECT_EQ(read_exactly(other.master(), 1), (std::vector<std::uint8_t>{6}));
  write_all_fd(other.master(), {7, 8});
  ASSERT_TRUE(wait_until([&] { return second.size() == 2; }));
  ::unlink(name.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(SerialStreamTest, ClosedMasterEndsTheListenerAndFailsWrites) {
  SerialPortHandle handle(pty.path(), 9600);
  SinkProbe probe;
  run_sync(rt, handle.start_data_stream(probe.sink()));
  probe.release();
  write_all_fd(pty.master(), {7});
  ASSERT_TRUE(wait_until([&] { return probe.size() == 1; }));
  pty.close_master();
  ASSERT_TRUE(wait_until([&] { return !probe.alive(); })) << "the listener kept running";
  // Which way the listener ends after the master closes, EOF or a read error, is not fixed, so
  // either set of records is accepted.
  const bool eof = logged(Level::Warn, kPortTarget, "serial_read EOF, end of stream") &&
                   logged(Level::Info, kPortTarget, "listen_serial_stream, end of loop");
  const bool read_error = logged(Level::Error, kPortTarget, "failed to read from serial port: ");
  EXPECT_TRUE(eof || read_error);

  // The listener has ended (its sink is gone): the write's failure says so first.
  EXPECT_EQ(write_failure(rt, handle, {1, 2, 3}),
            "Failed to write to serial port: the port's data stream has ended\n\nCaused by:\n"
            "    Input/output error");
  EXPECT_TRUE(logged(Level::Error, kWriteTarget, "Failed to write to serial port: Input/output error"));
}

// An upgrade frame that could not go out is an error, never a step done: the
// hand went away (its line hung up), or the line was closed.
TEST(UpgradeLineWrite, AFrameThatDidNotGoOutThrows) {
  PtyPeer peer;
  Runtime rt{1, "upgrade-line-test"};
  // The line and its port both use this strand.
  auto strand = asio::make_strand(asio::any_io_executor(rt.executor()));
  rdz::orvex::dfu::UpgradeLine line(strand, rdz::serial::open_serial_port(strand, peer.path(), 115200));
  const std::vector<std::uint8_t> frame(64, 0x5A);
  const auto thrown = [&] {
    try {
      run_sync(rt, line.write(frame));
    } catch (const rdz::Error& e) {
      return e.chain();
    }
    return std::string("no error");
  };
  peer.close_master();
  // After the hang-up the write throws an I/O error; after close() it throws "port closed" instead
  // of reporting success.
  EXPECT_EQ(thrown(), "Failed to write to serial port: Input/output error");
  line.close();
  EXPECT_EQ(thrown(), "Failed to write to serial port: port closed");
}
