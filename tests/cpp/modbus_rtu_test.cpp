#include <gtest/gtest.h>

#include <sys/file.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base/crc.hpp"
#include "modbus/modbus_ctx.hpp"
#include "modbus/rtu_frame.hpp"
#include "modbus_test_support.hpp"
#include "base/error.hpp"
#include "orvex/dfu/line.hpp"
#include "serial/serial_port.hpp"
#include "serial/serial_stream.hpp"

using namespace std::chrono_literals;
using rdz::modbus::ModbusCtx;
using namespace rdz::testing;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Register value of the simulated bank: recognisable per address.
std::uint16_t bank(std::uint16_t address) { return static_cast<std::uint16_t>(address * 3 + 1); }

std::vector<std::uint16_t> bank_run(std::uint16_t address, std::uint16_t count) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t i = 0; i < count; ++i) out.push_back(bank(static_cast<std::uint16_t>(address + i)));
  return out;
}

PeerAction answer(const Bytes& req) { return {rdz::testing::normal_reply(req, bank), 0ms}; }

}  // namespace

TEST(Crc16Modbus, KnownVectors) {
  EXPECT_EQ(rdz::base::crc16_modbus(bytes_of("123456789")), 0x4B37);
  const Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(rdz::base::crc16_modbus(frame), 0xCDC5);  // sent C5 CD
  EXPECT_EQ(rdz::base::crc16_modbus({}), 0xFFFF);
}

TEST(RtuFrame, RequestBytes) {
  using namespace rdz::modbus;
  EXPECT_EQ(read_request(1, kReadHolding, 0, 10).frame,
            (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_EQ(read_request(2, kReadInput, 2000, 6).frame,
            rdz::testing::with_crc({0x02, 0x04, 0x07, 0xD0, 0x00, 0x06}));
  EXPECT_EQ(write_single_request(2, 1098, 0x050A).frame,
            rdz::testing::with_crc({0x02, 0x06, 0x04, 0x4A, 0x05, 0x0A}));
  const std::uint16_t values[] = {0, 500, 1000};
  EXPECT_EQ(write_multiple_request(1, 1052, values).frame,
            rdz::testing::with_crc(
                {0x01, 0x10, 0x04, 0x1C, 0x00, 0x03, 0x06, 0x00, 0x00, 0x01, 0xF4, 0x03, 0xE8}));
}

TEST(RtuFrame, ReplyFramingAndChecks) {
  using namespace rdz::modbus;
  auto req = read_request(2, kReadInput, 2000, 2);
  Bytes good = rdz::testing::with_crc({0x02, 0x04, 0x04, 0x00, 0x07, 0x01, 0x00});
  struct Case {
    const char* name;
    Bytes bytes;
    FrameStatus status;
    std::size_t length;
  };
  const Case cases[] = {
      {"partial header", {0x02, 0x04}, FrameStatus::NeedMore, 0},
      {"partial body", Bytes(good.begin(), good.end() - 1), FrameStatus::NeedMore, 9},
      {"complete", good, FrameStatus::Complete, 9},
      {"wrong slave", {0x03, 0x04, 0x04}, FrameStatus::Invalid, 0},
      {"wrong function", {0x02, 0x03, 0x04}, FrameStatus::Invalid, 0},
      {"exception", rdz::testing::with_crc({0x02, 0x84, 0x02}), FrameStatus::Complete, 5},
      {"short byte count", {0x02, 0x04, 0x02, 0x00, 0x07}, FrameStatus::Invalid, 0},
  };
  for (const auto& c : cases) {
    auto check = check_reply(req, c.bytes);
    EXPECT_EQ(check.status, c.status) << c.name;
    if (c.status != FrameStatus::Invalid) {
      EXPECT_EQ(check.length, c.length) << c.name;
    }
  }

  Reply reply;
  std::string problem;
  ASSERT_TRUE(decode_reply(req, good, reply, problem)) << problem;
  EXPECT_EQ(reply.registers, (std::vector<std::uint16_t>{7, 256}));

  Bytes bad_crc = good;
  bad_crc.back() ^= 0x01;
  EXPECT_FALSE(decode_reply(req, bad_crc, reply, problem));
  EXPECT_NE(problem.find("CRC"), std::string::npos);

  ASSERT_TRUE(decode_reply(req, rdz::testing::with_crc({0x02, 0x84, 0x02}), reply, problem));
  EXPECT_TRUE(reply.is_exception);
  EXPECT_EQ(reply.exception_code, 2);

  auto write = write_single_request(2, 1098, 5);
  EXPECT_FALSE(decode_reply(write, rdz::testing::with_crc({0x02, 0x06, 0x04, 0x4A, 0x00, 0x06}),
                            reply, problem))
      << "a write echo with another value is not this write's reply";
}

TEST(RtuFrame, AttemptLimitAddsWireTime) {
  using rdz::modbus::attempt_limit;
  // 6-register read at 115200: 25 characters, 250 bits, 2171 us.
  EXPECT_EQ(attempt_limit(115200, 8, 17), 52171us);
  // 94-register touch read at 19200: 201 characters take 104.7 ms alone.
  EXPECT_EQ(attempt_limit(19200, 8, 193), 154688us);
  EXPECT_EQ(attempt_limit(460800, 8, 8), 50348us);
  // A late reply is waited for 500 ms after its request, plus the same wire time.
  EXPECT_EQ(rdz::modbus::late_reply_bound(19200, 8, 193), 604688us);
}

TEST(RtuFrame, ExceptionNames) {
  using rdz::modbus::exception_name;
  EXPECT_EQ(exception_name(0x01), "IllegalFunction");
  EXPECT_EQ(exception_name(0x02), "IllegalDataAddress");
  EXPECT_EQ(exception_name(0x06), "ServerDeviceBusy");
  EXPECT_EQ(exception_name(0x08), "MemoryParityError");
  EXPECT_EQ(exception_name(0x0A), "GatewayPathUnavailable");
  EXPECT_EQ(exception_name(0x0B), "GatewayTargetDevice");
  EXPECT_EQ(exception_name(0x07), "Custom(7)");
  EXPECT_EQ(exception_name(0xFF), "Custom(255)");
}

// The link against a scripted slave on a pseudo-terminal.
class ModbusLink : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LogCapture::instance().installed()); }

  ModbusCtx open(const ScriptedPeer& peer, std::uint8_t slave = 1, std::uint32_t baud = 115200) {
    return ModbusCtx::open_rtu(io.get_executor(), peer.path(), baud, slave);
  }
  std::vector<std::string> warns() const {
    return LogCapture::instance().messages(rdz::log::Level::Warn);
  }

  asio::io_context io;
};

TEST_F(ModbusLink, OpenLogsAndReadsFromTheSelectedSlaves) {
  // Slave 5 stays silent twice before answering.
  int slave5 = 0;
  ScriptedPeer peer([&](const Bytes& req, int) {
    if (req[0] == 5 && slave5++ < 2) return PeerAction{};
    return answer(req);
  });
  LogCapture::instance().start();
  auto link = open(peer, 1);
  EXPECT_EQ(LogCapture::instance().messages(rdz::log::Level::Info),
            (std::vector<std::string>{"open serial port: " + peer.path() + ", baudrate: 115200",
                                      "serial port opened: " + peer.path()}));

  EXPECT_EQ(run_on(io, link.read_input_registers_from(2, 2000, 6)), bank_run(2000, 6));
  EXPECT_EQ(run_on(io, link.read_holding_register(2, 1001)), bank(1001));
  EXPECT_EQ(run_on(io, link.read_input_registers_from(5, 2006, 6)), bank_run(2006, 6));
  EXPECT_EQ(link.slave(), 5);

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0], rdz::modbus::read_request(2, 0x04, 2000, 6).frame);
  EXPECT_EQ(reqs[1], rdz::modbus::read_request(2, 0x03, 1001, 1).frame);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(reqs[i], rdz::modbus::read_request(5, 0x04, 2006, 6).frame);
  EXPECT_EQ(warns(), (std::vector<std::string>{
                         "read_input_registers(address: 2006, count: 6) timeout, retry 0/3",
                         "read_input_registers(address: 2006, count: 6) timeout, retry 1/3"}));
}

TEST_F(ModbusLink, SilentSlaveFailsAfterThreeTimedOutAttempts) {
  ScriptedPeer peer([](const Bytes&, int) { return PeerAction{}; });
  auto link = open(peer);
  LogCapture::instance().start();
  auto start = std::chrono::steady_clock::now();
  try {
    run_on(io, link.read_input_registers_from(1, 2000, 6));
    FAIL() << "a silent slave gave a reply";
  } catch (const rdz::Error& e) {
    EXPECT_EQ(e.chain(), "read_input_registers(address: 2000, count: 6) failed after 3 attempts");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_EQ(warns(), (std::vector<std::string>{
                         "read_input_registers(address: 2000, count: 6) timeout, retry 0/3",
                         "read_input_registers(address: 2000, count: 6) timeout, retry 1/3",
                         "read_input_registers(address: 2000, count: 6) timeout, retry 2/3"}));
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(link.slave(), 1);
}

TEST_F(ModbusLink, LateReplyNeverBecomesTheNextRequestsData) {
  // The first reply comes 80 ms late: well past the 52.2 ms limit of a
  // 6-register read at 115200, so that the deadline has fired when it lands
  // (one on the line then would be a reply), and the retry takes it. The
  // retry's own reply follows 30 ms later, after the next read was called.
  ScriptedPeer peer([](const Bytes& req, int index) {
    PeerAction a = answer(req);
    if (index == 0) a.delay = 80ms;
    if (index == 1) a.delay = 30ms;
    return a;
  });
  auto link = open(peer);
  LogCapture::instance().start();
  EXPECT_EQ(run_on(io, link.read_input_registers_from(1, 2000, 6)), bank_run(2000, 6));
  // On a loaded machine the retry's reply may miss its limit too; what matters
  // is that the first attempt timed out and no late reply is taken for data.
  ASSERT_FALSE(warns().empty());
  EXPECT_EQ(warns().front(), "read_input_registers(address: 2000, count: 6) timeout, retry 0/3");
  // Same slave, function and length: only the link's care tells them apart.
  EXPECT_EQ(run_on(io, link.read_input_registers_from(1, 2006, 6)), bank_run(2006, 6));
  EXPECT_EQ(run_on(io, link.read_input_registers_from(1, 2012, 6)), bank_run(2012, 6));
}

// The only worker is busy while a reply that came in time waits to be read;
// it is let go only past the read's limit. ReadFirst: the reply lands while the
// worker is busy, and the read's completion is queued before the deadline's
// handler. TimerFirst: the deadline's handler is queued first, behind a timer
// due earlier that puts the reply on the line. Either way the reply is read:
// on the link in its first attempt, on the upgrade line as bytes, not silence.
enum class Order { ReadFirst, TimerFirst };
enum class Line { Modbus, Upgrade };
struct BusyWorker {
  const char* name;
  Line line;
  Order order;
};

void PrintTo(const BusyWorker& b, std::ostream* os) { *os << b.name; }

class ModbusLinkBusyWorker : public ModbusLink, public ::testing::WithParamInterface<BusyWorker> {
 protected:
  // A slow line: its limit leaves the test's own steps ample room.
  static constexpr std::uint32_t kBaud = 1200;
  const Bytes request = rdz::modbus::read_request(1, 0x04, 2000, 6).frame;
  const Bytes reply = rdz::testing::normal_reply(request, bank);
  const std::chrono::microseconds limit = rdz::modbus::attempt_limit(kBaud, request.size(), reply.size());
  ScriptedPeer peer{[](const Bytes&, int) { return PeerAction{}; }};  // the test answers

  // From now on: the worker is taken once the read waits (a quarter into its
  // limit), the reply put on the line in GetParam()'s order.
  void take_the_worker() {
    take.expires_after(limit / 4);
    land.expires_after(limit / 2);
    take.async_wait([this](std::error_code) {
      if (GetParam().order == Order::ReadFirst)
        put_reply();
      else
        land.async_wait([this](std::error_code) { put_reply(); });
      std::this_thread::sleep_for(limit + 100ms);
    });
  }
  void put_reply() {
    peer.send(reply);
    ASSERT_TRUE(peer.delivered(5s));
  }

  asio::steady_timer take{io}, land{io};
};

TEST_P(ModbusLinkBusyWorker, ReplyThatCameInTimeIsRead) {
  if (GetParam().line == Line::Modbus) {
    auto link = open(peer, 1, kBaud);
    LogCapture::instance().start();
    take_the_worker();
    EXPECT_EQ(run_on(io, link.read_input_registers_from(1, 2000, 6)), bank_run(2000, 6));
    EXPECT_EQ(warns(), std::vector<std::string>{});
    EXPECT_EQ(peer.requests().size(), 1u);
  } else {
    auto strand = asio::make_strand(io);
    rdz::orvex::dfu::UpgradeLine line(strand, rdz::serial::open_serial_port(strand, peer.path(), kBaud));
    std::array<std::uint8_t, 64> into{};
    take_the_worker();
    const auto got = run_on(io, line.read(into, std::chrono::steady_clock::now() + limit));
    EXPECT_FALSE(got.silent);
    EXPECT_EQ(Bytes(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(got.bytes)), reply);
  }
}

const BusyWorker kBusyWorker[] = {
    {"ModbusReadFirst", Line::Modbus, Order::ReadFirst},
    {"ModbusTimerFirst", Line::Modbus, Order::TimerFirst},
    {"UpgradeReadFirst", Line::Upgrade, Order::ReadFirst},
    {"UpgradeTimerFirst", Line::Upgrade, Order::TimerFirst},
};
INSTANTIATE_TEST_SUITE_P(Reply, ModbusLinkBusyWorker, ::testing::ValuesIn(kBusyWorker),
                         [](const auto& info) { return std::string(info.param.name); });

// A read abandoned after its request went out: every reply to its requests
// comes `delay` late, and the read is cancelled after `cancel_after` (0: it
// runs its attempts out).
struct Abandoned {
  const char* name;
  std::chrono::milliseconds delay;
  std::chrono::milliseconds cancel_after;
};

void PrintTo(const Abandoned& a, std::ostream* os) { *os << a.name; }

class ModbusLinkLateReply : public ModbusLink, public ::testing::WithParamInterface<Abandoned> {};

// The replies still owed to the abandoned read are dropped as they come; the
// next read, same slave, function and length, takes only its own.
TEST_P(ModbusLinkLateReply, NextReadTakesOnlyItsOwnReply) {
  const Abandoned c = GetParam();
  ScriptedPeer peer([&](const Bytes& req, int) {
    PeerAction a = answer(req);
    if (req == rdz::modbus::read_request(1, 0x04, 2000, 6).frame) a.delay = c.delay;
    return a;
  });
  auto link = open(peer);
  // One run on the link's strand, as the hand's operations run: the next read
  // goes out as soon as the abandoned one has given up.
  auto reads = [&]() -> asio::awaitable<std::vector<std::vector<std::uint16_t>>> {
    using namespace asio::experimental::awaitable_operators;
    try {
      if (c.cancel_after.count() == 0) {
        co_await link.read_input_registers_from(1, 2000, 6);
      } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, c.cancel_after);
        co_await (link.read_input_registers_from(1, 2000, 6) || timer.async_wait(asio::use_awaitable));
      }
    } catch (const rdz::Error&) {
    }
    std::vector<std::vector<std::uint16_t>> next;
    next.push_back(co_await link.read_input_registers_from(1, 2006, 6));
    next.push_back(co_await link.read_input_registers_from(1, 2012, 6));
    co_return next;
  };
  EXPECT_EQ(run_on(io, asio::co_spawn(link.strand(), reads(), asio::use_awaitable)),
            (std::vector{bank_run(2006, 6), bank_run(2012, 6)}));
}

const Abandoned kAbandoned[] = {
    {"AnsweredAfter60ms", 60ms, 0ms},
    {"AnsweredAfter120ms", 120ms, 0ms},
    {"CancelledAt20ms", 100ms, 20ms},
};
INSTANTIATE_TEST_SUITE_P(Abandoned, ModbusLinkLateReply, ::testing::ValuesIn(kAbandoned),
                         [](const auto& info) { return std::string(info.param.name); });

// Slave 1 is silent to its own read; the replies it then owes, and frames of
// other slaves, land in slave 2's exchange ahead of slave 2's reply. Each is
// dropped as it comes, and the exchange takes its own reply in the same attempt.
TEST_F(ModbusLink, OtherSlavesFrameInAnExchangeIsDropped) {
  struct Case {
    const char* name;
    Bytes stray;
  };
  const Bytes owed_read = rdz::testing::normal_reply(rdz::modbus::read_request(1, 0x04, 2000, 6).frame, bank);
  const Case cases[] = {
      {"the read reply slave 1 owes", owed_read},
      {"two owed read replies", [&] {
         Bytes b = owed_read;
         b.insert(b.end(), owed_read.begin(), owed_read.end());
         return b;
       }()},
      {"an exception reply of slave 3", rdz::testing::with_crc({3, 0x84, 0x02})},
      {"a write echo of slave 4", rdz::testing::with_crc({4, 0x06, 0x03, 0xE9, 0x00, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const Bytes& req, int) {
      if (req[0] == 1) return PeerAction{};
      PeerAction a = answer(req);
      a.reply.insert(a.reply.begin(), c.stray.begin(), c.stray.end());
      return a;
    });
    auto link = open(peer);
    EXPECT_THROW(run_on(io, link.read_input_registers_from(1, 2000, 6)), rdz::Error);
    LogCapture::instance().start();
    EXPECT_EQ(run_on(io, link.read_input_registers_from(2, 2006, 6)), bank_run(2006, 6));
    EXPECT_EQ(peer.requests().size(), 4u);  // three to slave 1, one to slave 2
    for (const auto& w : warns())
      EXPECT_EQ(w.rfind("dropped a reply from slave ", 0), 0u) << w;
    EXPECT_FALSE(warns().empty());
  }
}

TEST_F(ModbusLink, BadRepliesAreRetried) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> first_reply;
    const char* warn_part;
  };
  const Case cases[] = {
      {"exception", [](const Bytes& r) { return rdz::testing::exception_reply(r, 0x02); },
       "failed with exception: IllegalDataAddress, retry 0/3"},
      {"bad crc",
       [](const Bytes& r) {
         auto b = answer(r).reply;
         b.back() ^= 0xFF;
         return b;
       },
       "failed: Protocol(\"CRC mismatch"},
      {"short but well formed",
       [](const Bytes& r) {
         return rdz::testing::with_crc({r[0], r[1], 0x02, 0x00, 0x01});
       },
       "failed: Protocol(\"reply holds 2 bytes, 12 expected\"), retry 0/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const Bytes& req, int index) {
      if (index == 0) return PeerAction{c.first_reply(req), 0ms};
      return answer(req);
    });
    auto link = open(peer);
    LogCapture::instance().start();
    EXPECT_EQ(run_on(io, link.read_input_registers_from(1, 2000, 6)), bank_run(2000, 6));
    auto w = warns();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("read_input_registers(address: 2000, count: 6) ", 0), 0u) << w[0];
    EXPECT_NE(w[0].find(c.warn_part), std::string::npos) << w[0];
    EXPECT_EQ(peer.requests().size(), 2u);
  }
}

// Slave 1 owes a reply (its read timed out) while slave 2 is read: what is on
// the line before slave 2's request went out is never its reply, and noise in
// its exchange never hides its reply. Either way the read of slave 2 returns
// its own registers in its first attempt and leaves nothing owed.
class ModbusLinkBesideAnOwingSlave : public ModbusLink {
 protected:
  // Slave 1 stays silent; slave 2 answers, but for reads of `silent` (if not 0),
  // each reply after `noise`: in the same write, or `gap` before it.
  void start(std::uint16_t silent, Bytes noise, std::chrono::milliseconds gap = 0ms) {
    peer.emplace([silent, noise, gap](const Bytes& req, int) {
      if (req[0] == 1 || (silent != 0 && req == rdz::modbus::read_request(2, 0x04, silent, 6).frame))
        return PeerAction{};
      PeerAction a = answer(req);
      if (gap.count() > 0) {
        a.ahead = noise;
        a.gap = gap;
      } else {
        a.reply.insert(a.reply.begin(), noise.begin(), noise.end());
      }
      return a;
    });
    link.emplace(open(*peer));
  }
  void make_slave1_owe() {
    EXPECT_THROW(run_on(io, link->read_input_registers_from(1, 2000, 6)), rdz::Error);
    ASSERT_TRUE(link->owes(1));
  }
  // Reads slave 2's six registers at 2006: its own, at once, nothing left owed.
  void expect_own_reply_at_once() {
    LogCapture::instance().start();
    const auto before = peer->requests().size();
    EXPECT_EQ(run_on(io, link->read_input_registers_from(2, 2006, 6)), bank_run(2006, 6));
    for (const auto& w : warns())  // no failed attempt
      EXPECT_EQ(w.rfind("dropped a reply from slave ", 0), 0u) << w;
    EXPECT_EQ(peer->requests().size(), before + 1);
    EXPECT_FALSE(link->owes(2));
  }

  std::optional<ScriptedPeer> peer;
  std::optional<ModbusCtx> link;
};

// A frame of the asked slave, on the line before its request: returns the
// frame, after what makes it stale.
struct BeforeRequest {
  const char* name;
  std::uint16_t silent;  // slave 2 leaves its reads of this register unanswered
  Bytes (*stale)(ModbusCtx& link, asio::io_context& io);
};

void PrintTo(const BeforeRequest& b, std::ostream* os) { *os << b.name; }

class ModbusLinkFrameBeforeRequest : public ModbusLinkBesideAnOwingSlave,
                                     public ::testing::WithParamInterface<BeforeRequest> {};

TEST_P(ModbusLinkFrameBeforeRequest, IsNeverTheReply) {
  start(GetParam().silent, {});
  const Bytes frame = GetParam().stale(*link, io);
  make_slave1_owe();
  peer->send(frame);
  expect_own_reply_at_once();
}

Bytes positions_reply_of_slave2() {
  return rdz::testing::normal_reply(rdz::modbus::read_request(2, 0x04, 2000, 6).frame, bank);
}

const BeforeRequest kBeforeRequest[] = {
    {"DuplicateOfATakenReply", 0,
     [](ModbusCtx& link, asio::io_context& io) {
       EXPECT_EQ(run_on(io, link.read_input_registers_from(2, 2000, 6)), bank_run(2000, 6));
       return positions_reply_of_slave2();
     }},
    {"StrayFrameLabelledTheAskedSlave", 0,
     [](ModbusCtx&, asio::io_context&) {
       return rdz::testing::normal_reply(rdz::modbus::read_request(2, 0x04, 3000, 6).frame, bank);
     }},
    {"ReplyPastItsBound", 2000,
     [](ModbusCtx& link, asio::io_context& io) {
       EXPECT_THROW(run_on(io, link.read_input_registers_from(2, 2000, 6)), rdz::Error);
       std::this_thread::sleep_for(rdz::modbus::kLateReplyBound + 100ms);
       EXPECT_FALSE(link.owes(2));
       return positions_reply_of_slave2();
     }},
};
INSTANTIATE_TEST_SUITE_P(Stale, ModbusLinkFrameBeforeRequest, ::testing::ValuesIn(kBeforeRequest),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that reach the line in slave 2's exchange just before its reply, with
// it or `gap` before it.
struct Noise {
  const char* name;
  Bytes bytes;
  std::chrono::milliseconds gap;
};

void PrintTo(const Noise& n, std::ostream* os) { *os << n.name; }

class ModbusLinkNoiseBeforeReply : public ModbusLinkBesideAnOwingSlave,
                                   public ::testing::WithParamInterface<Noise> {};

TEST_P(ModbusLinkNoiseBeforeReply, NeverHidesIt) {
  start(0, GetParam().bytes, GetParam().gap);
  make_slave1_owe();
  expect_own_reply_at_once();
  expect_own_reply_at_once();  // and the next read does not wait for a reply owed
  const auto debug = LogCapture::instance().messages(rdz::log::Level::Debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "settling the line: a reply may still be on its way"), 0);
}

const Noise kNoise[] = {
    {"LongHeaderOfAnotherSlave", {7, 0x04, 0xFA}, 0ms},  // 250 data bytes claimed
    {"LongHeaderOfAnotherSlaveAlone", {7, 0x04, 0xFA}, 5ms},
    {"OwedReplyCutShort", {1, 0x04, 0x0C, 0x00, 0x01}, 0ms},  // the start of slave 1's
    {"OwedReplyAlone", rdz::testing::normal_reply(rdz::modbus::read_request(1, 0x04, 2000, 6).frame, bank), 5ms},
    {"Garbage", {0xFF, 0x00}, 0ms},
    {"AnotherSlavesFrameWithABadCrc", {3, 0x84, 0x02, 0x00, 0x00}, 0ms},
};
INSTANTIATE_TEST_SUITE_P(Line, ModbusLinkNoiseBeforeReply, ::testing::ValuesIn(kNoise),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusLink, WritesAndTheirRetries) {
  ScriptedPeer peer([](const Bytes& req, int index) {
    if (index == 0) return PeerAction{rdz::testing::exception_reply(req, 0x06), 0ms};
    return answer(req);
  });
  auto link = open(peer);
  LogCapture::instance().start();
  run_on(io, link.write_multiple_registers_to(3, 1052, {0, 500, 1000}));
  EXPECT_EQ(warns(), (std::vector<std::string>{
                         "write_multiple_registers(address: 1052, data: [0, 500, 1000]) failed "
                         "with exception: ServerDeviceBusy, retry 0/3"}));
  run_on(io, link.write_single_register_to(3, 1098, 0x050A));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], reqs[1]);
  EXPECT_EQ(reqs[2], rdz::modbus::write_single_request(3, 1098, 0x050A).frame);
}

TEST_F(ModbusLink, WriteOfNoneOrTooManyValuesIsRefusedBeforeSending) {
  ScriptedPeer peer([](const Bytes& req, int) { return answer(req); });
  auto link = open(peer);
  for (std::size_t n : {std::size_t{0}, std::size_t{124}}) {
    try {
      run_on(io, link.write_multiple_registers_to(1, 1100, std::vector<std::uint16_t>(n, 7)));
      FAIL() << n << " values were accepted";
    } catch (const rdz::Error& e) {
      EXPECT_NE(e.message().find(fmt::format("refused: {} values", n)), std::string::npos)
          << e.message();
    }
  }
  run_on(io, link.write_multiple_registers_to(1, 1100, std::vector<std::uint16_t>(123, 7)));
  EXPECT_EQ(peer.requests().size(), 1u);
}

// The next request waits only when a reply of the failed one may still be on
// its way: a whole frame read, an exception or one that fails its CRC, is a
// reply come; a frame of the wrong length may be the start of one.
TEST_F(ModbusLink, LineIsSettledOnlyWhenAReplyMayStillCome) {
  struct Case {
    const char* name;
    std::function<PeerAction(const Bytes&)> failure;
    std::size_t settles;
  };
  const Case cases[] = {
      {"exception reply", [](const Bytes& r) { return PeerAction{rdz::testing::exception_reply(r, 0x02), 0ms}; }, 0},
      {"no reply", [](const Bytes&) { return PeerAction{}; }, 1},
      {"bad crc",
       [](const Bytes& r) {
         auto a = answer(r);
         a.reply.back() ^= 0xFF;
         return a;
       },
       0},
      {"wrong length", [](const Bytes& r) { return PeerAction{rdz::testing::with_crc({r[0], r[1], 0x00}), 0ms}; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Register 16 always fails the case's way; the rest answer.
    ScriptedPeer peer([&](const Bytes& req, int) { return req[3] == 16 ? c.failure(req) : answer(req); });
    auto link = open(peer);
    LogCapture::instance().start();
    EXPECT_THROW(run_on(io, link.read_holding_registers_from(1, 16, 1)), rdz::Error);
    EXPECT_EQ(run_on(io, link.read_holding_registers_from(1, 2000, 2)), bank_run(2000, 2));
    const auto debug = LogCapture::instance().messages(rdz::log::Level::Debug);
    EXPECT_EQ(static_cast<std::size_t>(std::count(debug.begin(), debug.end(),
                                                  "settling the line: a reply may still be on its way")),
              c.settles);
  }
}

TEST_F(ModbusLink, OneShotWritesAreSentOnceAndOnlyWhenAsked) {
  // Answered with an exception: the slave refused, one request, no warn
  // line. The same register written the ordinary way is retried: the caller decides.
  {
    ScriptedPeer peer([](const Bytes& req, int) {
      return PeerAction{rdz::testing::exception_reply(req, 0x04), 0ms};
    });
    auto link = open(peer, 2);
    LogCapture::instance().start();
    try {
      run_on(io, link.write_single_register_once_to(2, 1009, 1));
      ADD_FAILURE() << "a refused one-shot write was taken as done";
    } catch (const rdz::Error& e) {
      EXPECT_EQ(e.chain(),
                "write_single_register(address: 1009, value: 1) failed with exception: ServerDeviceFailure");
    }
    EXPECT_EQ(peer.requests(), (std::vector<Bytes>{rdz::modbus::write_single_request(2, 1009, 1).frame}));
    EXPECT_TRUE(warns().empty());
    EXPECT_THROW(run_on(io, link.write_single_register_to(2, 1009, 1)), rdz::Error);
    EXPECT_EQ(peer.requests().size(), 1u + rdz::modbus::kAttempts);
  }
  // No reply at all: done after the one-second wait.
  {
    ScriptedPeer peer([](const Bytes&, int) { return PeerAction{}; });
    auto link = open(peer, 2);
    LogCapture::instance().start();
    auto start = std::chrono::steady_clock::now();
    run_on(io, link.write_single_register_once_to(2, 900, 1));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(warns().empty());
    EXPECT_EQ(LogCapture::instance().messages(rdz::log::Level::Info),
              (std::vector<std::string>{
                  "write_single_register(address: 900, value: 1): no reply within 1000 ms, taken as done"}));
  }
}

TEST_F(ModbusLink, ClosedLinkFailsEveryAttemptAndClosesAgain) {
  ScriptedPeer peer([](const Bytes& req, int) { return answer(req); });
  auto link = open(peer);
  run_on(io, link.close_serial());
  EXPECT_FALSE(link.is_open());
  LogCapture::instance().start();
  EXPECT_THROW(run_on(io, link.read_input_registers_from(1, 2000, 6)), rdz::Error);
  EXPECT_EQ(warns(), (std::vector<std::string>{
                         "read_input_registers(address: 2000, count: 6) failed: NotConnected, retry 0/3",
                         "read_input_registers(address: 2000, count: 6) failed: NotConnected, retry 1/3",
                         "read_input_registers(address: 2000, count: 6) failed: NotConnected, retry 2/3"}));
  EXPECT_THROW(run_on(io, link.write_single_register_once_to(1, 1009, 1)), rdz::Error);
  run_on(io, link.close_serial());
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ModbusLink, PortIsHeldExclusively) {
  ScriptedPeer peer([](const Bytes& req, int) { return answer(req); });
  auto first = open(peer);
  try {
    open(peer);
    FAIL() << "second open of a held port succeeded";
  } catch (const rdz::Error& e) {
    EXPECT_NE(e.message().find("busy"), std::string::npos) << e.message();
  }
  run_on(io, first.close_serial());
  auto second = open(peer);
  EXPECT_EQ(run_on(io, second.read_input_register(1, 2025)), bank(2025));
}

TEST_F(ModbusLink, MissingPortFailsToOpen) {
  LogCapture::instance().start();
  EXPECT_THROW(ModbusCtx::open_rtu(io.get_executor(), "/dev/rdz-no-such-port", 115200, 1),
               rdz::Error);
  EXPECT_EQ(LogCapture::instance().messages(rdz::log::Level::Info),
            (std::vector<std::string>{"open serial port: /dev/rdz-no-such-port, baudrate: 115200"}));
}

TEST_F(ModbusLink, AnyBaudRate) {
  ScriptedPeer peer([](const Bytes& req, int) { return answer(req); });
  for (std::uint32_t baud : {19200u, 460800u, 250000u}) {
    int fd = rdz::serial::open_raw_port(peer.path(), baud);
    std::uint32_t in = 0, out = 0;
    ASSERT_TRUE(rdz::serial::get_baud_rate(fd, in, out));
    EXPECT_EQ(in, baud);
    EXPECT_EQ(out, baud);
    ::close(fd);
  }
}

// After slave 1's read timed out, the next calls to slave 1 wait for the reply
// it may still send, in call order, while a later call to slave 2 goes first.
TEST_F(ModbusLink, SharedLinkServesOtherSlavesWhileOneOwesAReply) {
  ScriptedPeer peer([](const Bytes& req, int index) {
    if (req[0] == 1 && index < 3) return PeerAction{};
    return answer(req);
  });
  rdz::modbus::SharedModbusCtx shared(open(peer));
  std::vector<std::uint8_t> done;  // slaves in the order their calls ended
  auto call = [&](std::uint8_t slave, std::uint16_t address, rdz::AsyncMutex::Ticket ticket) {
    asio::co_spawn(
        io,
        [&, slave, address, ticket = std::move(ticket)]() mutable -> asio::awaitable<void> {
          auto link = co_await shared.lock_for(slave, std::move(ticket));
          try {
            co_await link->read_input_registers_from(slave, address, 1);
          } catch (const rdz::Error&) {
          }
          done.push_back(slave);
        },
        asio::detached);
  };
  call(1, 2000, shared.reserve());  // times out: slave 1 owes three replies
  call(1, 2001, shared.reserve());
  call(1, 2002, shared.reserve());
  call(2, 2003, shared.reserve());
  io.restart();
  io.run();
  EXPECT_EQ(done, (std::vector<std::uint8_t>{1, 2, 1, 1}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3], rdz::modbus::read_request(2, 0x04, 2003, 1).frame);
  EXPECT_EQ(reqs[4], rdz::modbus::read_request(1, 0x04, 2001, 1).frame);
  EXPECT_EQ(reqs[5], rdz::modbus::read_request(1, 0x04, 2002, 1).frame);
}

// Calls waiting for slave 1's owed reply hold one turn between them: the call
// whose turn it is, cancelled while it waits, hands it to the next, and the
// rest keep their order.
TEST_F(ModbusLink, CallCancelledInLineHandsTheTurnOn) {
  ScriptedPeer peer([](const Bytes& req, int index) {
    if (req[0] == 1 && index < 3) return PeerAction{};
    return answer(req);
  });
  rdz::modbus::SharedModbusCtx shared(open(peer));
  std::vector<std::uint16_t> done;  // addresses read, in the order their calls ended
  asio::cancellation_signal cancel_first;
  auto call = [&](std::uint8_t slave, std::uint16_t address, asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        io,
        [&, slave, address, ticket = shared.reserve()]() mutable -> asio::awaitable<void> {
          auto link = co_await shared.lock_for(slave, std::move(ticket));
          try {
            co_await link->read_input_registers_from(slave, address, 1);
            done.push_back(address);
          } catch (const rdz::Error&) {
          }
        },
        asio::bind_cancellation_slot(slot, asio::detached));
  };
  call(1, 2000);  // times out: slave 1 owes three replies
  call(1, 2001, cancel_first.slot());
  call(1, 2002);
  call(1, 2003);
  call(2, 2004);
  asio::steady_timer at(io, 300ms);  // slave 1 still owes; 2001 has the turn
  at.async_wait([&](std::error_code) { cancel_first.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run();
  EXPECT_EQ(done, (std::vector<std::uint16_t>{2004, 2002, 2003}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[4], rdz::modbus::read_request(1, 0x04, 2002, 1).frame);
  EXPECT_EQ(reqs[5], rdz::modbus::read_request(1, 0x04, 2003, 1).frame);
}

TEST_F(ModbusLink, SharedLinkServesCallersInTurnAndClosesWithTheLastHandle) {
  ScriptedPeer peer([](const Bytes& req, int) {
    PeerAction a = answer(req);
    a.delay = 2ms;
    return a;
  });
  std::optional<rdz::modbus::SharedModbusCtx> shared;
  shared.emplace(open(peer));
  rdz::modbus::SharedModbusCtx copy = *shared;
  EXPECT_TRUE(copy.same_link(*shared));

  // Places are taken at call time; each caller holds the link for two reads.
  std::vector<std::vector<std::uint16_t>> results(4);
  for (int i = 0; i < 4; ++i) {
    auto ticket = shared->reserve();
    asio::co_spawn(
        io,
        [&, i, link = copy, ticket = std::move(ticket)]() mutable -> asio::awaitable<void> {
          auto lock = co_await link.lock(std::move(ticket));
          auto slave = static_cast<std::uint8_t>(i + 1);
          auto a = co_await lock->read_input_registers_from(slave, static_cast<std::uint16_t>(2000 + 6 * i), 6);
          auto b = co_await lock->read_holding_registers_from(slave, 1001, 1);
          a.insert(a.end(), b.begin(), b.end());
          results[static_cast<std::size_t>(i)] = a;
        },
        asio::detached);
  }
  io.restart();
  io.run();
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 8u);
  for (int i = 0; i < 4; ++i) {
    auto want = bank_run(static_cast<std::uint16_t>(2000 + 6 * i), 6);
    want.push_back(bank(1001));
    EXPECT_EQ(results[static_cast<std::size_t>(i)], want);
    EXPECT_EQ(reqs[2 * i][0], i + 1);
    EXPECT_EQ(reqs[2 * i + 1][0], i + 1);
  }

  // The port stays held while any handle lives, and is free once none does.
  shared.reset();
  EXPECT_THROW(open(peer), rdz::Error);
  { auto last = std::move(copy); }
  auto reopened = open(peer);
  EXPECT_TRUE(reopened.is_open());
}
