/*
 * Runs the mDNS browser on a thread of its own and connects it to callers on other threads. The
 * public MdnsDaemon methods check `shut` under Core::m and post the work to that thread. Core owns
 * the socket, a timer, the MdnsCache and the listeners of each browsed type. A receive loop hands
 * each datagram to on_packet, which feeds the cache and emits its events. service runs the cache's
 * step, sends its questions and sets the timer to the step's next time, and a timer loop calls it
 * again when that time comes. Events go out through broadcast channels, one Sender per scan.
 */
#include "utils/mdns_daemon.hpp"

#include <sys/socket.h>

#include <asio.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <random>

#include "base/error.hpp"
#include "base/os_error.hpp"
#include "base/log.hpp"
#include "utils/mdns.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "base/thread_exit.hpp"

namespace rdz::mdns {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

constexpr const char* kTarget = kLogTarget;
constexpr std::uint16_t kPort = 5353;
const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

constexpr std::chrono::seconds kRetryAfterFailure{1};
// One receiver can hold a whole hand-over from MdnsCache::browse, whose size follows from the
// instance bound.
constexpr std::size_t kEventCapacity = 2 * kMaxInstancesPerType + 2;  // a whole hand-over fits
constexpr std::size_t kMaxDatagram = 9000;
// Counts the 12-byte header too; a single question over the budget is still sent alone.
constexpr std::size_t kQueryBudget = 1200;  // bytes of questions per datagram
// The count restarts at 0 after any successful receive.
constexpr int kMaxReceiveErrors = 100;      // in a row, before the receive loop gives up

}  // namespace

// Both coroutines hold a shared_ptr to the Core, so it outlives the daemon object while they run.
struct MdnsDaemon::Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::io_context& io) : socket(io), timer(io), cache(std::random_device{}()) {}

  struct Listeners {
    std::string type;
    std::vector<Sender<BrowseEvent>> senders;
  };

  // Any thread.
  mutable std::mutex m;
  // Set once by shutdown; browse, stop_browse and a second shutdown then throw.
  bool shut = false;

  // The daemon's thread only.
  udp::socket socket;
  asio::steady_timer timer;
  bool one_shot = false;
  // Set by close_all; both loops, on_packet, service and add_browse check it.
  bool closed = false;
  std::uint16_t query_id = 0;
  MdnsCache cache;
  // Keyed like MdnsCache::browses_, so event types map back to their listeners.
  std::map<Name, Listeners> listeners;  // by folded type

  void open();
  void start();
  void add_browse(const std::string& type, Sender<BrowseEvent> sender);
  void remove_browse(const std::string& type);
  void close_all();
  void on_packet(std::span<const std::uint8_t> data);
  void service();

  void emit(const BrowseEvent& ev);
  void send_questions(const std::vector<Question>& questions);
};

// Each failing step throws an rdz::Error named after that step. The reuse options must be set
// before bind to share port 5353.
void MdnsDaemon::Core::open() {
  auto fail = [](const char* what, const std::error_code& ec) {
    throw Error(fmt::format("Failed to {}: {}", what, base::error_words(ec)));
  };
  std::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) fail("open an mDNS socket", ec);
  // Share the port with the host's own responder and with other browsers.
  socket.set_option(udp::socket::reuse_address(true), ec);
  if (ec) fail("set SO_REUSEADDR", ec);
  const int one = 1;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    fail("set SO_REUSEPORT", std::error_code(errno, std::generic_category()));
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
  if (ec == asio::error::address_in_use) {
    // Somebody holds 5353 exclusively: ask one-shot from a port of our own;
    // responders answer such queries by unicast.
    socket.close(ec);
    socket.open(udp::v4(), ec);
    if (ec) fail("open an mDNS socket", ec);
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) fail("bind an mDNS socket", ec);
    one_shot = true;
    RDZ_DEBUG(kTarget, "Port {} is taken: one-shot queries from port {}", kPort, socket.local_endpoint().port());
  } else if (ec) {
    fail("bind the mDNS port 5353", ec);
  } else {
    // The group is joined only when bound to 5353; a one-shot socket hears only unicast answers.
    socket.set_option(asio::ip::multicast::join_group(kGroup), ec);
    if (ec) fail("join multicast group 224.0.0.251", ec);
  }
  // Multicast packets go out with a hop limit of 255, as mDNS expects.
  socket.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) fail("set the multicast TTL", ec);
  socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) fail("enable multicast loopback", ec);
  std::random_device rd;
  // A multicast browser uses id 0; in one-shot mode the id is random, and `| 1` makes it odd and
  // so never 0.
  query_id = one_shot ? static_cast<std::uint16_t>(rd() | 1) : 0;
}

void MdnsDaemon::Core::start() {
  auto self = shared_from_this();
  // Ending with a std::exception is logged at debug level; any other exception goes to
  // rethrow_thread_exit.
  auto log_end = [](const char* what) {
    return [what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        RDZ_DEBUG(kTarget, "mDNS {} ended: {}", what, ex.what());
      } catch (...) {
        rethrow_thread_exit();
      }
    };
  };
  runtime::spawn_task(
      socket.get_executor(),
      [self]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(kMaxDatagram);
        udp::endpoint from;
        int errors = 0;
        while (!self->closed) {
          std::error_code ec;
          const std::size_t n = co_await self->socket.async_receive_from(
              asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
          // A close or a cancelled receive ends the loop without a log line.
          if (self->closed || ec == asio::error::operation_aborted) break;
          if (ec) {
            // ICMP errors of earlier sends surface here; they are no reason to stop.
            if (++errors > kMaxReceiveErrors) throw Error("receive failed: " + base::error_words(ec));
            continue;
          }
          errors = 0;
          try {
            self->on_packet(std::span<const std::uint8_t>(buf.data(), n));
          } catch (const std::exception& e) {  // one datagram never silences the browser
            RDZ_DEBUG(kTarget, "Dropped an mDNS message: {}", e.what());
          }
        }
      },
      log_end("receive loop"));
  runtime::spawn_task(
      socket.get_executor(),
      [self]() -> asio::awaitable<void> {
        while (!self->closed) {
          std::error_code ec;
          co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (self->closed) break;
          // Moving the deadline with expires_at aborts the pending wait, so each service call
          // wakes this loop once only to wait again.
          if (ec) continue;  // the deadline moved: wait for the new one
          try {
            self->service();
          } catch (const std::exception& e) {
            RDZ_DEBUG(kTarget, "mDNS timer step failed: {}", e.what());
            // A failed step is retried after a second instead of waiting for a deadline that may
            // never come.
            self->timer.expires_after(kRetryAfterFailure);
          }
        }
      },
      log_end("timer"));
  // No deadline until a browse's service sets one.
  timer.expires_at(Clock::time_point::max());
}

void MdnsDaemon::Core::emit(const BrowseEvent& ev) {
  auto it = listeners.find(Name::from_dotted(ev.type).folded());
  if (it == listeners.end()) return;
  // One shared copy of the event goes to every sender of the type.
  auto item = std::make_shared<const BrowseEvent>(ev);
  auto& senders = it->second.senders;
  // A sender whose receiver went (a finished or cancelled scan) is dropped.
  senders.erase(std::remove_if(senders.begin(), senders.end(),
                               [&](Sender<BrowseEvent>& s) { return s.send(item) == 0; }),
                senders.end());
}

void MdnsDaemon::Core::add_browse(const std::string& type, Sender<BrowseEvent> sender) {
  if (closed) return;  // the sender goes: its channel ends at once
  Listeners& l = listeners[Name::from_dotted(type).folded()];
  if (l.type.empty()) l.type = type;
  // The new sender gets SearchStarted and the hand-over before it joins `senders`, so earlier
  // scans are not told them again.
  sender.send(BrowseEvent{BrowseEvent::Kind::SearchStarted, type, {}, nullptr});
  // Instances known from earlier browses are handed over at once.
  for (auto& ev : cache.browse(type, Clock::now())) sender.send(std::move(ev));
  l.senders.push_back(std::move(sender));
  // Sends the browse's first PTR query now and sets the timer.
  service();
}

void MdnsDaemon::Core::remove_browse(const std::string& type) {
  auto it = listeners.find(Name::from_dotted(type).folded());
  if (it == listeners.end()) return;
  for (auto& s : it->second.senders) s.send(BrowseEvent{BrowseEvent::Kind::SearchStopped, it->second.type, {}, nullptr});
  // The type's instances are forgotten without removed events; listeners get SearchStopped only.
  cache.forget(it->second.type);
  listeners.erase(it);  // the senders go and the channels end
}

void MdnsDaemon::Core::close_all() {
  if (closed) return;
  std::vector<std::string> types;
  // The types are copied first because remove_browse erases from `listeners`.
  for (auto& [key, l] : listeners) types.push_back(l.type);
  for (auto& t : types) remove_browse(t);
  closed = true;
  std::error_code ec;
  // Closing the socket aborts the pending receive, and cancelling the timer wakes the timer loop,
  // and each loop then sees `closed` and ends.
  socket.close(ec);
  timer.cancel();
}

void MdnsDaemon::Core::on_packet(std::span<const std::uint8_t> data) {
  if (closed) return;
  Message msg;
  try {
    msg = parse_message(data);
  } catch (const Error& e) {
    RDZ_DEBUG(kTarget, "Dropped a malformed mDNS message: {}", e.message());
    return;
  }
  for (const auto& ev : cache.receive(msg, Clock::now())) emit(ev);
  // Resolutions and questions that the message made possible go out now, not at the next deadline.
  service();
}

void MdnsDaemon::Core::send_questions(const std::vector<Question>& questions) {
  const udp::endpoint group(kGroup, kPort);
  std::size_t i = 0;
  while (i < questions.size()) {
    std::vector<Question> batch;
    std::size_t size = 12;
    // Greedy packing. Example: 40-byte questions give 12 + 29 × 40 = 1172 bytes; a 30th would make
    // 1212, so it starts the next datagram.
    while (i < questions.size() && (batch.empty() || size + question_size(questions[i]) <= kQueryBudget)) {
      size += question_size(questions[i]);
      batch.push_back(questions[i++]);
    }
    try {
      auto bytes = build_query(query_id, batch);
      std::error_code ec;
      socket.send_to(asio::buffer(bytes), group, 0, ec);
      if (ec) RDZ_DEBUG(kTarget, "Failed to send an mDNS query: {}", base::error_words(ec));
    } catch (const Error& e) {
      RDZ_DEBUG(kTarget, "Cannot ask for a name: {}", e.message());
    }
  }
}

void MdnsDaemon::Core::service() {
  if (closed) return;
  auto step = cache.step(Clock::now());
  for (const auto& ev : step.events) emit(ev);
  if (!step.questions.empty()) send_questions(step.questions);
  timer.expires_at(step.next);
}

std::shared_ptr<MdnsDaemon> MdnsDaemon::create() {
  auto d = std::shared_ptr<MdnsDaemon>(new MdnsDaemon);
  d->rt_ = std::make_unique<runtime::Runtime>(1, "rdz-mdns");
  d->core_ = std::make_shared<Core>(d->rt_->context());
  // Opened on the caller's thread, so a socket failure throws from create; the destructor then
  // stops the runtime and closes the Core.
  d->core_->open();
  asio::post(d->rt_->executor(), [core = d->core_] { core->start(); });
  return d;
}

MdnsDaemon::~MdnsDaemon() {
  // rt_ is empty only when create failed before making the runtime.
  if (!rt_) return;
  rt_->stop_and_join();
  // The thread is gone: what is left is closed from here, before the
  // context that the socket belongs to goes.
  if (core_) core_->close_all();  // nothing left to do after shutdown()
  // The Core, holding the socket and timer, is released before the runtime whose context they
  // belong to.
  core_.reset();
  rt_.reset();
}

Receiver<BrowseEvent> MdnsDaemon::browse(const std::string& type) {
  // The post happens under the lock, and shutdown sets `shut` under it, so every add_browse posted
  // runs before close_all. The receiver is returned at once; its events begin when the daemon's
  // thread runs add_browse.
  std::lock_guard lk(core_->m);
  if (core_->shut) throw Error("The mDNS daemon is shut down");
  auto [tx, rx] = broadcast<BrowseEvent>(kEventCapacity);
  asio::post(rt_->executor(), [core = core_, type, tx = std::move(tx)]() mutable { core->add_browse(type, std::move(tx)); });
  return std::move(rx);
}

void MdnsDaemon::stop_browse(const std::string& type) {
  std::lock_guard lk(core_->m);
  if (core_->shut) throw Error("The mDNS daemon is shut down");
  asio::post(rt_->executor(), [core = core_, type] { core->remove_browse(type); });
}

void MdnsDaemon::shutdown() {
  {
    std::lock_guard lk(core_->m);
    if (core_->shut) throw Error("The mDNS daemon is shut down");
    core_->shut = true;
  }
  // Closed on the daemon's thread behind what is queued there (a browse
  // just registered gets its end too); then the thread ends rather than
  // idling on. The wait is bounded: a runtime already stopped (interpreter
  // exit) runs nothing, and the close is then done from here.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(rt_->executor(), [core = core_, done] {
    core->close_all();
    done->set_value();
  });
  // After 5 s without the close having run, the runtime is stopped anyway, and close_all then runs
  // from this thread.
  const bool ran = closed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  rt_->stop_and_join();
  if (!ran) core_->close_all();
}

bool MdnsDaemon::is_shut_down() const {
  std::lock_guard lk(core_->m);
  return core_->shut;
}

bool MdnsDaemon::one_shot() const { return core_->one_shot; }

}  // namespace rdz::mdns
