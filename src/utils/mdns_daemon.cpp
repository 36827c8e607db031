#include "utils/mdns_daemon.hpp"

#include <sys/socket.h>

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <mutex>
#include <random>

#include "base/error.hpp"
#include "base/log.hpp"
#include "utils/mdns.hpp"
#include "runtime/runtime.hpp"

namespace rdz::mdns {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

constexpr const char* kTarget = kLogTarget;
constexpr std::uint16_t kPort = 5353;
const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

constexpr std::chrono::seconds kFirstInterval{1};
constexpr std::chrono::seconds kMaxInterval{60};
constexpr std::chrono::seconds kAskInterval{1};
constexpr int kAsks = 4;                         // follow-up queries per instance found
constexpr std::size_t kMaxInstancesPerType = 256;  // a flood of names cannot grow the cache without end
constexpr std::size_t kMaxAddressesPerHost = 16;
constexpr std::size_t kEventCapacity = 256;
constexpr std::size_t kMaxDatagram = 9000;
constexpr std::size_t kQueryBudget = 1200;  // bytes of questions per datagram
constexpr int kMaxReceiveErrors = 100;      // in a row, before the receive loop gives up

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string BrowseEvent::debug_text() const {
  switch (kind) {
    case Kind::SearchStarted: return "SearchStarted(" + quoted(type) + ")";
    case Kind::ServiceFound: return "ServiceFound(" + quoted(type) + ", " + quoted(fullname) + ")";
    case Kind::ServiceResolved: return "ServiceResolved(" + quoted(service ? service->fullname : fullname) + ")";
    case Kind::ServiceRemoved: return "ServiceRemoved(" + quoted(type) + ", " + quoted(fullname) + ")";
    case Kind::SearchStopped: return "SearchStopped(" + quoted(type) + ")";
  }
  return "Unknown";
}

struct MdnsDaemon::Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::io_context& io) : socket(io), timer(io) {}

  struct Browse {
    std::string type;
    std::vector<Sender<BrowseEvent>> senders;
    Clock::time_point next_query;
    Clock::duration interval = kFirstInterval;
  };
  struct Instance {
    std::string type_key;
    std::string fullname;
    Clock::time_point found_at;
    Clock::time_point ptr_expiry;
    bool has_srv = false;
    Clock::time_point srv_expiry;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::vector<TxtEntry>> txt;
    int asks_left = kAsks;
    Clock::time_point next_ask;
    std::shared_ptr<const ResolvedService> resolved;  // as last sent
  };
  struct HostAddress {
    asio::ip::address address;
    Clock::time_point expiry;
  };

  // Any thread.
  mutable std::mutex m;
  bool shut = false;

  // The daemon's thread only.
  udp::socket socket;
  asio::steady_timer timer;
  bool one_shot = false;
  bool closed = false;
  std::uint16_t query_id = 0;
  std::map<std::string, Browse> browses;       // by lower-case type
  std::map<std::string, Instance> instances;   // by lower-case full name
  std::map<std::string, std::vector<HostAddress>> hosts;  // by lower-case host name

  void open();
  void start();
  void add_browse(const std::string& type, Sender<BrowseEvent> sender);
  void remove_browse(const std::string& type);
  void close_all();
  void on_packet(std::span<const std::uint8_t> data);
  void service();

  void emit(const std::string& type_key, BrowseEvent ev);
  void remove_instance(std::map<std::string, Instance>::iterator it);
  std::vector<asio::ip::address> addresses_of(const std::string& host, Clock::time_point now) const;
  std::shared_ptr<const ResolvedService> resolution(const Instance& inst, Clock::time_point now) const;
  void try_resolve(Instance& inst, Clock::time_point now);
  bool wants_records(const Instance& inst, Clock::time_point now) const;
  void send_questions(const std::vector<Question>& questions);
};

void MdnsDaemon::Core::open() {
  auto fail = [](const char* what, const std::error_code& ec) {
    throw Error(fmt::format("Failed to {}: {}", what, ec.message()));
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
    socket.set_option(asio::ip::multicast::join_group(kGroup), ec);
    if (ec) fail("join multicast group 224.0.0.251", ec);
  }
  socket.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) fail("set the multicast TTL", ec);
  socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) fail("enable multicast loopback", ec);
  std::random_device rd;
  query_id = one_shot ? static_cast<std::uint16_t>(rd() | 1) : 0;
}

void MdnsDaemon::Core::start() {
  auto self = shared_from_this();
  auto log_end = [](const char* what) {
    return [what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        RDZ_DEBUG(kTarget, "mDNS {} ended: {}", what, ex.what());
      } catch (...) {
      }
    };
  };
  asio::co_spawn(
      socket.get_executor(),
      [self]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(kMaxDatagram);
        udp::endpoint from;
        int errors = 0;
        while (!self->closed) {
          std::error_code ec;
          const std::size_t n = co_await self->socket.async_receive_from(
              asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
          if (self->closed || ec == asio::error::operation_aborted) break;
          if (ec) {
            // ICMP errors of earlier sends surface here; they are no reason to stop.
            if (++errors > kMaxReceiveErrors) throw Error("receive failed: " + ec.message());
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
  asio::co_spawn(
      socket.get_executor(),
      [self]() -> asio::awaitable<void> {
        while (!self->closed) {
          std::error_code ec;
          co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (self->closed) break;
          if (ec) continue;  // the deadline moved: wait for the new one
          try {
            self->service();
          } catch (const std::exception& e) {
            RDZ_DEBUG(kTarget, "mDNS timer step failed: {}", e.what());
            self->timer.expires_after(kAskInterval);
          }
        }
      },
      log_end("timer"));
  timer.expires_at(Clock::time_point::max());
}

void MdnsDaemon::Core::emit(const std::string& type_key, BrowseEvent ev) {
  auto it = browses.find(type_key);
  if (it == browses.end()) return;
  auto item = std::make_shared<const BrowseEvent>(std::move(ev));
  auto& senders = it->second.senders;
  // A sender whose receiver went (a finished or cancelled scan) is dropped.
  senders.erase(std::remove_if(senders.begin(), senders.end(),
                               [&](Sender<BrowseEvent>& s) { return s.send(item) == 0; }),
                senders.end());
}

void MdnsDaemon::Core::add_browse(const std::string& type, Sender<BrowseEvent> sender) {
  if (closed) return;  // the sender goes: its channel ends at once
  const auto now = Clock::now();
  const std::string key = lower_name(type);
  Browse& b = browses[key];
  if (b.type.empty()) b.type = type;
  sender.send(BrowseEvent{BrowseEvent::Kind::SearchStarted, type, {}, nullptr});
  // Instances known from earlier browses are handed over at once.
  for (auto& [name, inst] : instances) {
    if (inst.type_key != key) continue;
    sender.send(BrowseEvent{BrowseEvent::Kind::ServiceFound, type, inst.fullname, nullptr});
    if (inst.resolved && inst.has_srv && inst.srv_expiry > now)
      sender.send(BrowseEvent{BrowseEvent::Kind::ServiceResolved, type, inst.fullname, inst.resolved});
  }
  b.senders.push_back(std::move(sender));
  b.next_query = now;
  b.interval = kFirstInterval;
  service();
}

void MdnsDaemon::Core::remove_browse(const std::string& type) {
  auto it = browses.find(lower_name(type));
  if (it == browses.end()) return;
  for (auto& s : it->second.senders) s.send(BrowseEvent{BrowseEvent::Kind::SearchStopped, it->second.type, {}, nullptr});
  browses.erase(it);  // the senders go and the channels end
  for (auto i = instances.begin(); i != instances.end();) {
    if (browses.count(i->second.type_key) == 0) i = instances.erase(i);
    else ++i;
  }
}

void MdnsDaemon::Core::close_all() {
  if (closed) return;
  std::vector<std::string> types;
  for (auto& [key, b] : browses) types.push_back(b.type);
  for (auto& t : types) remove_browse(t);
  closed = true;
  std::error_code ec;
  socket.close(ec);
  timer.cancel();
  hosts.clear();
}

void MdnsDaemon::Core::remove_instance(std::map<std::string, Instance>::iterator it) {
  const Instance inst = std::move(it->second);
  instances.erase(it);
  auto b = browses.find(inst.type_key);
  if (b != browses.end())
    emit(inst.type_key, BrowseEvent{BrowseEvent::Kind::ServiceRemoved, b->second.type, inst.fullname, nullptr});
}

std::vector<asio::ip::address> MdnsDaemon::Core::addresses_of(const std::string& host, Clock::time_point now) const {
  std::vector<asio::ip::address> out;
  auto it = hosts.find(lower_name(host));
  if (it == hosts.end()) return out;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& a : it->second)
      if (a.expiry > now && a.address.is_v4() == (pass == 0)) out.push_back(a.address);
  return out;
}

std::shared_ptr<const ResolvedService> MdnsDaemon::Core::resolution(const Instance& inst, Clock::time_point now) const {
  auto s = std::make_shared<ResolvedService>();
  s->type = browses.at(inst.type_key).type;
  s->fullname = inst.fullname;
  s->host = inst.host;
  s->port = inst.port;
  s->addresses = addresses_of(inst.host, now);
  s->txt = *inst.txt;
  return s;
}

void MdnsDaemon::Core::try_resolve(Instance& inst, Clock::time_point now) {
  if (!inst.has_srv || inst.srv_expiry <= now || !inst.txt) return;
  auto s = resolution(inst, now);
  if (s->addresses.empty() && now < inst.found_at + kAddressWait) return;
  if (inst.resolved && inst.resolved->host == s->host && inst.resolved->port == s->port &&
      inst.resolved->addresses == s->addresses && inst.resolved->txt == s->txt)
    return;
  inst.resolved = s;
  emit(inst.type_key, BrowseEvent{BrowseEvent::Kind::ServiceResolved, s->type, s->fullname, s});
}

bool MdnsDaemon::Core::wants_records(const Instance& inst, Clock::time_point now) const {
  return !inst.has_srv || !inst.txt || addresses_of(inst.host, now).empty();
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
  if (!msg.is_response() || (msg.flags & 0x000F) != 0) return;
  const auto now = Clock::now();
  const auto expiry = [&](std::uint32_t ttl) { return now + std::chrono::seconds(ttl); };

  // Pointers first: the records that complete an instance often come before
  // its PTR in the same message.
  for (const auto& r : msg.records) {
    if (r.type != static_cast<std::uint16_t>(RrType::PTR) || r.rrclass != kClassIn) continue;
    const std::string type_key = lower_name(r.name);
    auto b = browses.find(type_key);
    if (b == browses.end()) continue;
    const std::string key = lower_name(r.target);
    auto it = instances.find(key);
    if (r.ttl == 0) {
      if (it != instances.end() && it->second.type_key == type_key) remove_instance(it);
      continue;
    }
    if (it == instances.end()) {
      std::size_t of_type = 0;
      for (const auto& [k, i] : instances) of_type += i.type_key == type_key;
      if (of_type >= kMaxInstancesPerType) continue;
      Instance inst;
      inst.type_key = type_key;
      inst.fullname = r.target;
      inst.found_at = now;
      inst.next_ask = now;
      it = instances.emplace(key, std::move(inst)).first;
      emit(type_key, BrowseEvent{BrowseEvent::Kind::ServiceFound, b->second.type, r.target, nullptr});
    }
    it->second.ptr_expiry = expiry(r.ttl);
  }
  for (const auto& r : msg.records) {
    if (r.rrclass != kClassIn) continue;
    if (r.type == static_cast<std::uint16_t>(RrType::SRV) || r.type == static_cast<std::uint16_t>(RrType::TXT)) {
      auto it = instances.find(lower_name(r.name));
      if (it == instances.end()) continue;
      Instance& inst = it->second;
      if (r.type == static_cast<std::uint16_t>(RrType::SRV)) {
        inst.has_srv = r.ttl != 0;
        inst.host = r.target;
        inst.port = r.port;
        inst.srv_expiry = expiry(r.ttl);
      } else if (r.ttl == 0) {
        inst.txt.reset();
      } else {
        inst.txt = r.txt;
      }
    }
  }
  for (const auto& r : msg.records) {
    if (r.rrclass != kClassIn || (r.type != static_cast<std::uint16_t>(RrType::A) &&
                                  r.type != static_cast<std::uint16_t>(RrType::AAAA)))
      continue;
    const std::string host = lower_name(r.name);
    // Only hosts of instances we track are kept.
    const bool wanted = std::any_of(instances.begin(), instances.end(),
                                    [&](const auto& kv) { return kv.second.has_srv && lower_name(kv.second.host) == host; });
    if (!wanted) continue;
    asio::ip::address addr;
    if (r.address.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy(r.address.begin(), r.address.end(), b.begin());
      addr = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy(r.address.begin(), r.address.end(), b.begin());
      addr = asio::ip::address_v6(b);
    }
    auto& list = hosts[host];
    auto at = std::find_if(list.begin(), list.end(), [&](const HostAddress& h) { return h.address == addr; });
    if (r.ttl == 0) {
      if (at != list.end()) list.erase(at);
    } else if (at != list.end()) {
      at->expiry = expiry(r.ttl);
    } else if (list.size() < kMaxAddressesPerHost) {
      list.push_back(HostAddress{addr, expiry(r.ttl)});
    }
  }
  service();
}

void MdnsDaemon::Core::send_questions(const std::vector<Question>& questions) {
  const udp::endpoint group(kGroup, kPort);
  std::size_t i = 0;
  while (i < questions.size()) {
    std::vector<Question> batch;
    std::size_t size = 12;
    while (i < questions.size() && (batch.empty() || size + question_size(questions[i]) <= kQueryBudget)) {
      size += question_size(questions[i]);
      batch.push_back(questions[i++]);
    }
    try {
      auto bytes = build_query(query_id, batch);
      std::error_code ec;
      socket.send_to(asio::buffer(bytes), group, 0, ec);
      if (ec) RDZ_DEBUG(kTarget, "Failed to send an mDNS query: {}", ec.message());
    } catch (const Error& e) {
      RDZ_DEBUG(kTarget, "Cannot ask for a name: {}", e.message());
    }
  }
}

void MdnsDaemon::Core::service() {
  if (closed) return;
  const auto now = Clock::now();
  std::vector<Question> questions;

  // What has expired goes first.
  for (auto& [name, list] : hosts)
    list.erase(std::remove_if(list.begin(), list.end(), [&](const HostAddress& h) { return h.expiry <= now; }), list.end());
  for (auto it = hosts.begin(); it != hosts.end();) {
    if (it->second.empty()) it = hosts.erase(it);
    else ++it;
  }
  for (auto it = instances.begin(); it != instances.end();) {
    auto next = std::next(it);
    if (it->second.ptr_expiry <= now) remove_instance(it);
    else if (it->second.has_srv && it->second.srv_expiry <= now) it->second.has_srv = false;
    it = next;
  }

  for (auto& [key, b] : browses) {
    if (now < b.next_query) continue;
    questions.push_back(Question{b.type, RrType::PTR});
    b.next_query = now + b.interval;
    b.interval = std::min<Clock::duration>(b.interval * 2, kMaxInterval);
  }
  for (auto& [key, inst] : instances) {
    try_resolve(inst, now);
    if (!wants_records(inst, now) || inst.asks_left <= 0 || now < inst.next_ask) continue;
    if (!inst.has_srv) questions.push_back(Question{inst.fullname, RrType::SRV});
    if (!inst.txt) questions.push_back(Question{inst.fullname, RrType::TXT});
    if (inst.has_srv && addresses_of(inst.host, now).empty()) {
      questions.push_back(Question{inst.host, RrType::A});
      questions.push_back(Question{inst.host, RrType::AAAA});
    }
    --inst.asks_left;
    inst.next_ask = now + kAskInterval;
  }
  if (!questions.empty()) send_questions(questions);

  // The next moment something is due.
  auto next = Clock::time_point::max();
  for (const auto& [key, b] : browses) next = std::min(next, b.next_query);
  for (const auto& [key, inst] : instances) {
    next = std::min(next, inst.ptr_expiry);
    if (inst.has_srv) next = std::min(next, inst.srv_expiry);
    if (wants_records(inst, now)) {
      if (inst.asks_left > 0) next = std::min(next, inst.next_ask);
      if (!inst.resolved && inst.has_srv && inst.txt) next = std::min(next, inst.found_at + kAddressWait);
    }
  }
  for (const auto& [name, list] : hosts)
    for (const auto& h : list) next = std::min(next, h.expiry);
  timer.expires_at(next);
}

std::shared_ptr<MdnsDaemon> MdnsDaemon::create() {
  auto d = std::shared_ptr<MdnsDaemon>(new MdnsDaemon);
  d->rt_ = std::make_unique<runtime::Runtime>(1, "rdz-mdns");
  d->core_ = std::make_shared<Core>(d->rt_->context());
  d->core_->open();
  asio::post(d->rt_->executor(), [core = d->core_] { core->start(); });
  return d;
}

MdnsDaemon::~MdnsDaemon() {
  if (!rt_) return;
  rt_->stop_and_join();
  // The thread is gone: what is left is closed from here, before the
  // context that the socket belongs to goes.
  if (core_) core_->close_all();  // nothing left to do after shutdown()
  core_.reset();
  rt_.reset();
}

Receiver<BrowseEvent> MdnsDaemon::browse(const std::string& type) {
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
