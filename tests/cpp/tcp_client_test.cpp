#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "log_capture.hpp"
#include "transport_test_support.hpp"
#include "utils/tcp_client.hpp"

using namespace rdz::testing;
using rdz::log::Level;
using rdz::runtime::Runtime;
using rdz::utils::TcpClient;

namespace {

constexpr const char* kTarget = "ra_duvuvi_zaz::utils::tcp_client";

bool logged(Level level, const std::string& text) {
  for (const auto& l : LogCapture::instance().lines())
    if (l.level == level && l.target == kTarget && l.message == text) return true;
  return false;
}
std::size_t count_logged(Level level, const std::string& text) {
  const auto lines = LogCapture::instance().lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.level == level && l.target == kTarget && l.message == text;
  }));
}
bool logged_prefix(Level level, const std::string& prefix) {
  for (const auto& l : LogCapture::instance().lines())
    if (l.level == level && l.target == kTarget && l.message.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string failure_of(Runtime& rt, asio::awaitable<void> op) {
  try {
    run_sync(rt, std::move(op));
  } catch (const rdz::Error& e) {
    return e.chain();
  }
  return "";
}

asio::awaitable<void> send_ignoring_id(std::shared_ptr<TcpClient> c, std::uint32_t id,
                                       std::vector<std::uint8_t> data) {
  co_await TcpClient::send_command(std::move(c), {}, id, std::move(data));
}

struct Peer {
  int fd = -1;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

class TcpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { LogCapture::instance().start(); }
  Runtime rt{2, "tcp-test"};
  LoopbackListener listener{GetParam()};
  std::shared_ptr<TcpClient> client = TcpClient::create(listener.address(), listener.port());

  // Starts with a fresh subscription and accepts the connection it makes.
  void start(SinkProbe& probe, Peer* peer) {
    auto sub = client->subscribe(probe.sink());
    probe.release();
    auto f = std::async(std::launch::async, [&] {
      run_sync(rt, TcpClient::start_data_stream(client, std::move(sub), {}));
    });
    if (peer) peer->fd = listener.accept();
    f.get();
  }
};

}  // namespace

TEST_P(TcpClientTest, StreamsChunksAndSendsExactBytes) {
  SinkProbe probe;
  Peer peer;
  start(probe, &peer);
  ASSERT_GE(peer.fd, 0);
  const std::string host = GetParam() ? "::1" : "127.0.0.1";
  EXPECT_TRUE(logged(Level::Info, "Connecting to " + host + ":" + std::to_string(listener.port())));
  EXPECT_TRUE(logged(Level::Info, "tcp data stream subscribe"));

  // Written in pieces, with pauses between them: every byte arrives once, in order.
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 5; ++i) {
    std::vector<std::uint8_t> piece(100 + i, static_cast<std::uint8_t>(i));
    write_all_fd(peer.fd, piece);
    sent.insert(sent.end(), piece.begin(), piece.end());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(wait_until([&] { return probe.size() >= sent.size(); }));
  EXPECT_EQ(probe.bytes(), sent);

  const std::vector<std::uint8_t> command{0xAA, 0x00, 0x55, 0xFF};
  EXPECT_EQ(run_sync(rt, TcpClient::send_command(client, client->reserve(), 77, command)), 77u);
  EXPECT_EQ(read_exactly(peer.fd, command.size()), command);
  // Nothing but the bytes goes on the wire, and an empty send writes nothing.
  EXPECT_EQ(run_sync(rt, TcpClient::send_command(client, {}, 78, {})), 78u);
  EXPECT_TRUE(read_available(peer.fd, 100ms).empty());
}

TEST_P(TcpClientTest, SendBeforeAnyStartFails) {
  EXPECT_EQ(failure_of(rt, send_ignoring_id(client, 1, {0x01})),
            "Failed to send command to TCP server: No active connection");
}

TEST_P(TcpClientTest, RefusedConnectLeavesNothingBehind) {
  listener.close();  // bound, then closed: nothing listens on the port
  SinkProbe probe;
  auto sub = client->subscribe(probe.sink());
  probe.release();
  const std::string text = failure_of(rt, TcpClient::start_data_stream(client, std::move(sub), {}));
  EXPECT_EQ(text.rfind("Failed to connect to TCP server: Connection refused", 0), 0u) << text;
  EXPECT_FALSE(client->connected());
  EXPECT_TRUE(wait_until([&] { return !probe.alive(); })) << "the failed start's receive task stayed";
}

// A start that finds the connection live changes nothing but its warning: its
// sink is dropped unfed, whether it was taken before or after the chunks came,
// and the first start's sink gets each chunk once.
TEST_P(TcpClientTest, SecondStartOnLiveConnectionChangesNothing) {
  SinkProbe first, second, early;
  Peer peer;
  start(first, &peer);
  ASSERT_GE(peer.fd, 0);
  auto taken_early = client->subscribe(early.sink());
  early.release();
  write_all_fd(peer.fd, bytes_of("early"));
  ASSERT_TRUE(wait_until([&] { return first.size() == 5; }));
  start(second, nullptr);
  run_sync(rt, TcpClient::start_data_stream(client, std::move(taken_early), {}));
  EXPECT_TRUE(logged(Level::Warn, "Connection already exists."));
  EXPECT_TRUE(wait_until([&] { return !second.alive() && !early.alive(); })) << "a second receive task runs";
  write_all_fd(peer.fd, bytes_of("frame"));
  ASSERT_TRUE(wait_until([&] { return first.size() == 10; }));
  EXPECT_EQ(first.bytes(), bytes_of("earlyframe"));
  EXPECT_EQ(second.size() + early.size(), 0u);
  EXPECT_EQ(listener.accept(200ms), -1) << "no second connection";
}

TEST_P(TcpClientTest, PeerCloseEndsTheConnectionAndItsTasks) {
  SinkProbe probe;
  Peer peer;
  start(probe, &peer);
  auto stream_rx = client->new_chunk_receiver();
  write_all_fd(peer.fd, bytes_of("last"));
  ::close(peer.fd);
  peer.fd = -1;
  ASSERT_TRUE(wait_until([&] { return !client->connected(); }));
  EXPECT_TRUE(logged(Level::Warn, "Connection closed by peer."));
  // The receive task took what was held, then ended with the connection.
  ASSERT_TRUE(wait_until([&] { return !probe.alive(); }));
  EXPECT_EQ(probe.bytes(), bytes_of("last"));
  auto r1 = stream_rx.try_recv();
  ASSERT_TRUE(r1.item);
  EXPECT_TRUE(stream_rx.try_recv().closed);

  EXPECT_EQ(failure_of(rt, send_ignoring_id(client, 2, {0x02})),
            "Failed to send command to TCP server: No active connection");

  // A later start connects anew and is fed once.
  SinkProbe again;
  Peer peer2;
  start(again, &peer2);
  ASSERT_GE(peer2.fd, 0);
  write_all_fd(peer2.fd, bytes_of("new"));
  ASSERT_TRUE(wait_until([&] { return again.size() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(again.bytes(), bytes_of("new"));
}

TEST_P(TcpClientTest, AbortedPeerEndsTheConnectionWithReadError) {
  SinkProbe probe;
  Peer peer;
  start(probe, &peer);
  linger lg{1, 0};  // close with RST
  ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(peer.fd);
  peer.fd = -1;
  ASSERT_TRUE(wait_until([&] { return !client->connected() && !probe.alive(); }));
  EXPECT_TRUE(logged_prefix(Level::Warn, "Failed to read: ") ||
              logged(Level::Warn, "Connection closed by peer."));
}

TEST_P(TcpClientTest, FailedLoggedSendLeavesAnErrorLine) {
  bool built = false;
  TcpClient::spawn_logged_send(client, [&] {
    built = true;
    return std::make_pair(std::uint32_t{9}, std::vector<std::uint8_t>{1, 2});
  });
  ASSERT_TRUE(wait_until([] {
    return logged(Level::Error, "Failed to send command to TCP server: No active connection");
  }));
  EXPECT_TRUE(built);
}

// A sink slower than its peer keeps its channel full, so the task that feeds
// it never waits for an item: the start that spawned it still resolves.
TEST_P(TcpClientTest, StartResolvesWhileItsReaderNeverRunsDry) {
  Peer peer;
  auto first = client->subscribe([](std::span<const std::uint8_t>) {});
  auto connected = std::async(std::launch::async, [&] {
    run_sync(rt, TcpClient::start_data_stream(client, std::move(first), {}));
  });
  peer.fd = listener.accept();
  connected.get();
  std::thread flood([&] {
    const std::vector<std::uint8_t> block(4096, 0x55);
    while (::send(peer.fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  // Subscribed at the call, while the peer floods: items wait before the start runs.
  auto slow = client->subscribe([](std::span<const std::uint8_t>) { std::this_thread::sleep_for(200us); });
  std::this_thread::sleep_for(50ms);
  std::string outcome;
  try {
    run_sync(rt, TcpClient::start_data_stream(client, std::move(slow), {}));
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  ::shutdown(peer.fd, SHUT_RDWR);  // ends the flood, then the connection
  flood.join();
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(wait_until([&] { return !client->connected(); }));
}

TEST(TcpAddress, OnlyWholeIpLiteralsParse) {
  using rdz::utils::parse_ip_literal;
  for (const char* good : {"127.0.0.1", "::1", "fe80::1", "192.168.1.20", "::ffff:10.0.0.1"})
    EXPECT_TRUE(parse_ip_literal(good)) << good;
  for (const char* bad : {"localhost", "[::1]", "127.0.0.1:80", " 127.0.0.1", "127.0.0.1 ", "",
                          "1.2.3", "256.1.1.1", "fe80::1%lo"})
    EXPECT_FALSE(parse_ip_literal(bad)) << bad;
  // The address parsers stop at a NUL; the text as a whole is no literal.
  for (const std::string& bad : {std::string("127.0.0.1\0evil", 14), std::string("::1\0", 4)})
    EXPECT_FALSE(parse_ip_literal(bad)) << bad.size();
}

namespace {

asio::awaitable<void> send_marked(std::shared_ptr<TcpClient> c, rdz::StreamMarkRef mark) {
  std::vector<std::uint8_t> data{0x03};
  co_await TcpClient::send_command(std::move(c), {}, 6, std::move(data), std::move(mark));
}

// Records, when reached, how many bytes its sink had been fed, and the
// connection it was placed on.
struct BytesMark final : rdz::StreamMark {
  explicit BytesMark(const SinkProbe& probe) : probe(probe) {}
  const SinkProbe& probe;
  mutable std::atomic<std::int64_t> fed{-1};
  mutable std::atomic<std::uint64_t> stream{0};
  void reached() const noexcept override {
    std::int64_t unset = -1;
    fed.compare_exchange_strong(unset, static_cast<std::int64_t>(probe.size()));
  }
  void placed(std::uint64_t s) const noexcept override { stream.store(s); }
};

// The test-only holds, for one test.
struct Holds {
  Holds(std::chrono::milliseconds write, std::chrono::milliseconds read) {
    TcpClient::set_marked_send_holds_for_test(write, read);
  }
  ~Holds() { TcpClient::set_marked_send_holds_for_test({}, {}); }
};

// Begins a read hold set by Holds: a marked send, whose byte the peer takes.
void begin_read_hold(Runtime& rt, const std::shared_ptr<TcpClient>& client, SinkProbe& probe, int peer_fd) {
  const std::vector<std::uint8_t> command{0x01};
  run_sync(rt, TcpClient::send_command(client, client->reserve(), 5, command, std::make_shared<BytesMark>(probe)));
  ASSERT_EQ(read_exactly(peer_fd, 1), command);
}

}  // namespace

// A marked send places its mark behind every byte received before it wrote,
// those still waiting in the socket included, and ahead of every byte after.
TEST_P(TcpClientTest, AMarkedSendMarksOffWhatArrivedBeforeItsWrite) {
  SinkProbe probe;
  Peer peer;
  start(probe, &peer);
  ASSERT_GE(peer.fd, 0);
  const std::vector<std::uint8_t> before(48 * 1024, 0x11);
  write_all_fd(peer.fd, before);
  auto mark = std::make_shared<BytesMark>(probe);
  const std::vector<std::uint8_t> command{0x01, 0x02};
  EXPECT_EQ(run_sync(rt, TcpClient::send_command(client, client->reserve(), 5, command, mark)), 5u);
  EXPECT_EQ(read_exactly(peer.fd, command.size()), command);
  write_all_fd(peer.fd, std::vector<std::uint8_t>(1000, 0x22));
  ASSERT_TRUE(wait_until([&] { return probe.size() == before.size() + 1000; }));
  EXPECT_EQ(mark->fed.load(), static_cast<std::int64_t>(before.size()));

  // A send that writes nothing places nothing.
  ::close(peer.fd);
  peer.fd = -1;
  ASSERT_TRUE(wait_until([&] { return !client->connected(); }));
  auto unsent = std::make_shared<BytesMark>(probe);
  EXPECT_EQ(failure_of(rt, send_marked(client, unsent)), "Failed to send command to TCP server: No active connection");
  EXPECT_EQ(unsent->fed.load(), -1);
}

// A marked send cancelled once its write has begun (here, waiting for room:
// the peer reads nothing yet) writes whole and places its mark all the same,
// on the connection it went out on.
TEST_P(TcpClientTest, AMarkedSendCancelledWhileItWritesStillPlacesItsMark) {
  SinkProbe probe;
  Peer peer;
  start(probe, &peer);
  ASSERT_GE(peer.fd, 0);
  const std::vector<std::uint8_t> big(16 << 20, 0x33);
  auto mark = std::make_shared<BytesMark>(probe);
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  std::promise<std::string> outcome;
  asio::co_spawn(strand, TcpClient::send_command(client, client->reserve(), 7, big, mark),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::uint32_t) {
                   try {
                     if (e) std::rethrow_exception(e);
                     outcome.set_value("sent");
                   } catch (const std::exception& err) {
                     outcome.set_value(err.what());
                   }
                 }));
  ASSERT_EQ(read_exactly(peer.fd, 1).size(), 1u);  // its write has begun
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(read_exactly(peer.fd, big.size() - 1, 60s).size(), big.size() - 1);
  auto ended = outcome.get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "co_await: Operation aborted.");  // it ends as cancelled
  EXPECT_EQ(mark->stream.load(), client->connection_number());
  EXPECT_TRUE(wait_until([&] { return mark->fed.load() == 0; }));
}

// The peer goes while the client reads nothing (a test hold, as a client that
// lags behind its peer): each send fails at once, none waits for the socket,
// and the peer's last bytes are still fed before the connection ends.
TEST_P(TcpClientTest, SendsToAPeerThatWentFailAtOnceWhileTheClientLags) {
  using namespace std::chrono_literals;
  SinkProbe probe;
  Peer peer;
  start(probe, &peer);
  ASSERT_GE(peer.fd, 0);
  Holds holds(0ms, 1500ms);
  ASSERT_NO_FATAL_FAILURE(begin_read_hold(rt, client, probe, peer.fd));
  write_all_fd(peer.fd, bytes_of("last"));
  ::close(peer.fd);
  peer.fd = -1;
  const std::vector<std::uint8_t> command{0x01};
  std::vector<std::string> failures;
  for (int i = 0; i < 6; ++i)
    failures.push_back(failure_of(rt, send_ignoring_id(client, 6, command)));
  EXPECT_EQ(failures[0], "") << "the first send after the close is written";
  for (int i = 1; i < 6; ++i)
    EXPECT_EQ(failures[i].rfind("Failed to send command to TCP server: ", 0), 0u) << i << ": " << failures[i];
  ASSERT_TRUE(wait_until([&] { return !client->connected(); }));
  EXPECT_EQ(failure_of(rt, send_ignoring_id(client, 7, command)),
            "Failed to send command to TCP server: No active connection");
  EXPECT_TRUE(wait_until([&] { return probe.size() == 4; }));
  EXPECT_EQ(probe.bytes(), bytes_of("last"));
}

// mark() waits for the client to catch up: while it reads nothing (a test
// hold) the peer's bytes pile up, and the mark goes behind all of them, those
// sent after the call included, once a read leaves the socket empty.
TEST_P(TcpClientTest, AMarkWaitsUntilTheClientHasCaughtUp) {
  using namespace std::chrono_literals;
  SinkProbe probe;
  Peer peer;
  start(probe, &peer);
  ASSERT_GE(peer.fd, 0);
  Holds holds(0ms, 2000ms);
  ASSERT_NO_FATAL_FAILURE(begin_read_hold(rt, client, probe, peer.fd));
  const std::vector<std::uint8_t> part(30 * 1024, 0x44);
  write_all_fd(peer.fd, part);
  auto mark = std::make_shared<BytesMark>(probe);
  run_sync(rt, TcpClient::mark(client, mark));
  write_all_fd(peer.fd, part);
  EXPECT_TRUE(wait_until([&] { return mark->fed.load() >= 0; }));
  EXPECT_EQ(mark->fed.load(), static_cast<std::int64_t>(2 * part.size()));

  // Caught up already: placed at once, behind what was read.
  auto idle = std::make_shared<BytesMark>(probe);
  run_sync(rt, TcpClient::mark(client, idle));
  EXPECT_TRUE(wait_until([&] { return idle->fed.load() >= 0; }));
  EXPECT_EQ(idle->fed.load(), static_cast<std::int64_t>(2 * part.size()));
}

// After a reconnect, the new connection is fed, its marks are reached and its
// start resolves only once the old connection has been handed over: its sink
// (one that hands its bytes on, as a parser does to its dispatch) has let go
// of the mark behind its last chunk. A start cancelled meanwhile ends as
// cancelled, and its connection is fed all the same. A later start that finds
// the connection up resolves no sooner than the one that connected, and a
// command written meanwhile goes out at once.
TEST_P(TcpClientTest, ANewConnectionWaitsForTheOldOneToBeHandedOver) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "start cancelled while it waits" : "start awaited");
    auto reconnecting = TcpClient::create(listener.address(), listener.port());
    std::mutex m;
    std::vector<rdz::StreamMarkRef> kept;
    SinkProbe old_probe;
    rdz::ChunkSink handed_on([feed = old_probe.sink()](std::span<const std::uint8_t> chunk) { feed(chunk); },
                             [&](const rdz::StreamMarkRef& mark) {
                               std::lock_guard lk(m);
                               kept.push_back(mark);
                             });
    old_probe.release();
    auto sub = reconnecting->subscribe(std::move(handed_on));
    auto first = std::async(std::launch::async, [&] {
      run_sync(rt, TcpClient::start_data_stream(reconnecting, std::move(sub), {}));
    });
    Peer peer;
    peer.fd = listener.accept();
    first.get();
    write_all_fd(peer.fd, bytes_of("old"));
    ::close(peer.fd);
    peer.fd = -1;
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(m);
      return !kept.empty();
    }));
    EXPECT_EQ(old_probe.bytes(), bytes_of("old"));

    SinkProbe fresh;
    auto sub2 = reconnecting->subscribe(fresh.sink());
    fresh.release();
    auto strand = asio::make_strand(rt.executor());
    asio::cancellation_signal cancel;
    std::promise<std::string> outcome;
    asio::co_spawn(strand, TcpClient::start_data_stream(reconnecting, std::move(sub2), {}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     try {
                       if (e) std::rethrow_exception(e);
                       outcome.set_value("started");
                     } catch (const std::exception& err) {
                       outcome.set_value(err.what());
                     }
                   }));
    auto second = outcome.get_future();
    Peer peer2;
    peer2.fd = listener.accept();
    ASSERT_GE(peer2.fd, 0);
    ASSERT_TRUE(wait_until([&] { return reconnecting->connected(); }));
    write_all_fd(peer2.fd, bytes_of("new"));
    auto mark = std::make_shared<BytesMark>(fresh);
    run_sync(rt, TcpClient::mark(reconnecting, mark));
    if (cancelled) {
      asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
      ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(second.get(), "Operation aborted.");
    } else {
      EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the start resolved before the hand-over";
    }
    const std::size_t warned = count_logged(Level::Warn, "Connection already exists.");
    SinkProbe dropped;
    auto sub3 = reconnecting->subscribe(dropped.sink());
    dropped.release();
    auto again = std::async(std::launch::async, [&] {
      run_sync(rt, TcpClient::start_data_stream(reconnecting, std::move(sub3), {}));
    });
    ASSERT_TRUE(wait_until([&] { return count_logged(Level::Warn, "Connection already exists.") == warned + 1; }));
    run_sync(rt, send_ignoring_id(reconnecting, 7, bytes_of("ask")));
    EXPECT_EQ(read_exactly(peer2.fd, 3), bytes_of("ask")) << "a command waited behind a start";
    EXPECT_EQ(again.wait_for(200ms), std::future_status::timeout)
        << "a start that found the connection up resolved before the hand-over";
    EXPECT_EQ(fresh.size(), 0u);
    EXPECT_EQ(mark->fed.load(), -1);

    {
      std::lock_guard lk(m);
      kept.clear();  // the old connection's data are handled
    }
    if (!cancelled) {
      ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(second.get(), "started");
    }
    ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
    again.get();
    ASSERT_TRUE(wait_until([&] { return fresh.size() == 3; }));
    EXPECT_EQ(fresh.bytes(), bytes_of("new"));
    EXPECT_TRUE(wait_until([&] { return mark->fed.load() >= 0; }));
    EXPECT_EQ(mark->fed.load(), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });
