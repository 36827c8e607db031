/*
 * Keeps the one system-bus connection to BlueZ, a cache of BlueZ's managed objects, and the
 * observers told of each change to it. ensure_open makes the connection, hands a duplicate of its
 * poll descriptor to Asio, adds the two match rules, starts pump and then fills the cache through
 * reload. pump runs sdbus's queued work and re-arms the read, write and timer waits from the
 * connection's poll data. Signal handlers change objects_ before calling notify, and send wraps an
 * sdbus asynchronous call in an awaitable. generation_ rises on each open and close, so callbacks
 * armed for an older connection return without acting.
 */
#include "ble/bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "ble/log_targets.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "base/thread_exit.hpp"

namespace rdz::ble {

namespace {

// Used both as the destination of every proxy and as the name on_owner_changed compares against.
constexpr const char* kBluez = "org.bluez";

// A D-Bus error as one line, "name: message". A peer's message may end in a
// line break (libdbus's "Method ... doesn't exist\n", which a lost adapter's
// refusal carries): it is dropped, and a break inside becomes a space, so the
// text keeps the module's one-line rule.
Error dbus_error(const sdbus::Error& e) {
  std::string message = e.getMessage();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  return Error(fmt::format("{}: {}", e.getName(), message));
}

}  // namespace

asio::io_context::executor_type Bus::executor() {
  // Leaked: joined by the runtime's exit step, never destroyed.
  static runtime::Runtime* rt = new runtime::Runtime(1, "ble");
  return rt->executor();
}

// The instance is never deleted, so the reference stays valid during static destruction.
Bus& Bus::instance() {
  static Bus* bus = new Bus;
  return *bus;
}

// The pointer aims into objects_ and holds only until the cache next changes through a signal,
// reload or forget_devices.
const Props* Bus::props(const std::string& path, const std::string& iface) const {
  auto it = objects_.find(path);
  if (it == objects_.end()) return nullptr;
  auto f = it->second.find(iface);
  return f == it->second.end() ? nullptr : &f->second;
}

sdbus::IProxy& Bus::proxy(const std::string& path) {
  // operator[] inserts an empty entry on first use, and the proxy is then made once per path and
  // reused.
  auto& p = proxies_[path];
  if (!p) p = sdbus::createProxy(*conn_, kBluez, path);
  return *p;
}

asio::awaitable<void> Bus::ensure_open() {
  if (conn_) {
    // Open already: reload, so that what BlueZ knows now (signals still on
    // their way included) is in the cache.
    try {
      co_await reload();
    } catch (const sdbus::Error& e) {
      throw dbus_error(e);
    }
    co_return;
  }
  try {
    conn_ = sdbus::createSystemBusConnection();
    // The duplicate goes to the stream_descriptor, so closing the descriptor in close leaves the
    // connection's own fd untouched.
    const int fd = ::dup(conn_->getEventLoopPollData().fd);
    if (fd < 0) throw Error("Failed to duplicate the bus descriptor");
    ++generation_;
    // Waits armed on the previous descriptor are abandoned, so without this reset pump would never
    // arm new ones.
    read_armed_ = write_armed_ = false;
    fd_.emplace(executor(), fd);
    timer_.emplace(executor());
    match_ = conn_->addMatch("type='signal',sender='org.bluez'", [this](sdbus::Message& m) { on_signal(m); });
    owner_match_ = conn_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
        [this](sdbus::Message& m) { on_owner_changed(m); });
  } catch (const sdbus::Error& e) {
    // When createSystemBusConnection itself throws, conn_ is still null and close returns at once.
    close(e.getMessage());
    throw dbus_error(e);
  } catch (const Error& e) {
    close(e.message());
    throw;
  }
  // pump must be running first: reload's reply reaches its awaiter only through pump.
  pump();
  try {
    co_await reload();
  } catch (const sdbus::Error& e) {
    close(e.getMessage());
    throw dbus_error(e);
  } catch (const Error& e) {
    close(e.message());
    throw;
  }
}

asio::awaitable<void> Bus::reload() {
  auto msg = method("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
  auto reply = co_await send(msg);
  std::map<sdbus::ObjectPath, Interfaces> all;
  *reply >> all;
  // Signals taken in before the reply are in it already.
  objects_.clear();
  for (auto& [path, ifaces] : all) objects_[path] = std::move(ifaces);
  loss_.reset();
}

void Bus::pump() {
  if (!conn_) return;
  const std::uint64_t gen = generation_;
  sdbus::IConnection::PollData pd{};
  bool more = false;
  try {
    int n = 0;
    while (conn_->processPendingRequest()) {
      if (gen != generation_) return;  // closed by a handler
      // At most 256 requests are handled per run; setting `more` forces a zero timeout, so the
      // timer re-enters pump after other queued handlers.
      if (++n == 256) {
        more = true;  // let other work run, then go on
        break;
      }
    }
    if (gen != generation_ || !conn_) return;
    pd = conn_->getEventLoopPollData();
  } catch (const std::exception& e) {
    close(e.what());
    return;
  }
  // Only one read wait is outstanding at a time; its callback clears the flag before pumping
  // again.
  if (!read_armed_) {
    read_armed_ = true;
    fd_->async_wait(asio::posix::descriptor_base::wait_read, [this, gen](std::error_code ec) {
      if (gen != generation_) return;
      read_armed_ = false;
      if (!ec) pump();
    });
  }
  // A write wait is armed only while the poll data asks for POLLOUT.
  if ((pd.events & POLLOUT) != 0 && !write_armed_) {
    write_armed_ = true;
    fd_->async_wait(asio::posix::descriptor_base::wait_write, [this, gen](std::error_code ec) {
      if (gen != generation_) return;
      write_armed_ = false;
      if (!ec) pump();
    });
  }
  auto rel = pd.getRelativeTimeout();
  if (more) rel = std::chrono::microseconds(0);
  // expires_after aborts a pending wait, whose handler then sees an error code and does not pump.
  if (rel) {
    timer_->expires_after(*rel);
    timer_->async_wait([this, gen](std::error_code ec) {
      if (gen == generation_ && !ec) pump();
    });
  } else {
    timer_->cancel();
  }
}

void Bus::on_signal(sdbus::Message& msg) {
  try {
    const std::string iface = msg.getInterfaceName();
    const std::string member = msg.getMemberName();
    if (iface == "org.freedesktop.DBus.ObjectManager" && member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      Interfaces added;
      msg >> path >> added;
      auto& obj = objects_[path];
      for (auto& [name, props] : added) obj[name] = std::move(props);
      // Every interface is stored before the first notify, so an observer of one already sees the
      // rest; each lookup is repeated because an observer may have erased the object.
      for (auto& [name, props] : added) {
        auto o = objects_.find(path);
        if (o == objects_.end()) break;
        auto f = o->second.find(name);
        if (f != o->second.end()) notify({BusEvent::Kind::Added, path, name, &f->second});
      }
    } else if (iface == "org.freedesktop.DBus.ObjectManager" && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> names;
      msg >> path >> names;
      for (const auto& name : names) {
        auto o = objects_.find(path);
        // Once the whole object is gone, no name that remains can be found, so the loop ends.
        if (o == objects_.end()) return;
        auto f = o->second.find(name);
        if (f == o->second.end()) continue;
        // The properties are moved out before the erase, so the Removed event can still carry the
        // last known values.
        Props last = std::move(f->second);
        o->second.erase(f);
        if (o->second.empty()) objects_.erase(o);
        notify({BusEvent::Kind::Removed, path, name, &last});
      }
    } else if (iface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged") {
      std::string which;
      Props changed;
      std::vector<std::string> invalidated;
      msg >> which >> changed >> invalidated;
      const std::string path = msg.getPath();
      auto o = objects_.find(path);
      // An object or interface the cache never saw is not created here; only InterfacesAdded or
      // reload adds one.
      if (o == objects_.end()) return;
      auto f = o->second.find(which);
      if (f == o->second.end()) return;
      for (auto& [k, v] : changed) f->second[k] = v;
      for (auto& k : invalidated) f->second.erase(k);
      // Observers get only the changed map; invalidated keys leave the cache but are not reported.
      notify({BusEvent::Kind::Changed, path, which, &changed});
    }
  } catch (const sdbus::Error& e) {
    RDZ_DEBUG(kLibTarget, "Ignored a malformed BlueZ signal: {}", e.getMessage());
  }
}

void Bus::on_owner_changed(sdbus::Message& msg) {
  try {
    std::string name, old_owner, new_owner;
    msg >> name >> old_owner >> new_owner;
    if (name != kBluez) return;
    // A handover with both owners non-empty reports Vanished and then reloads.
    if (!old_owner.empty()) {
      RDZ_INFO(kLibTarget, "BlueZ left the system bus.");
      forget_devices("BlueZ left the system bus");
      notify({BusEvent::Kind::Vanished, "", "", nullptr});
    }
    if (new_owner.empty()) return;
    RDZ_INFO(kLibTarget, "BlueZ is on the system bus.");
    // Reload what the new bluetoothd knows; a failure leaves the cache to the
    // next caller that opens the bus.
    runtime::spawn_task(executor(), ensure_open(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const Error& err) {
        RDZ_DEBUG(kLibTarget, "Reloading BlueZ objects failed: {}", err.chain());
      } catch (...) {
        rethrow_thread_exit();
      }
    });
  } catch (const sdbus::Error& e) {
    RDZ_DEBUG(kLibTarget, "Ignored a malformed NameOwnerChanged: {}", e.getMessage());
  }
}

void Bus::forget_devices(const std::string& why) {
  loss_ = why;
  std::vector<std::string> up;
  // Paths are gathered first because notify runs observers, and those may change objects_ while it
  // is being walked.
  for (auto& [path, ifaces] : objects_) {
    auto d = ifaces.find(kDeviceIface);
    if (d == ifaces.end()) continue;
    auto c = d->second.find("Connected");
    if (c != d->second.end() && c->second.containsValueOfType<bool>() && c->second.get<bool>()) up.push_back(path);
  }
  for (const auto& path : up) {
    const Props* p = props(path, kDeviceIface);
    if (p == nullptr) continue;  // gone through an observer meanwhile
    // The cache takes Connected false before the event, so an observer that reads props sees the
    // link as down.
    objects_[path][kDeviceIface]["Connected"] = sdbus::Variant(false);
    Props changed{{"Connected", sdbus::Variant(false)}};
    notify({BusEvent::Kind::Changed, path, kDeviceIface, &changed});
  }
  objects_.clear();
}

void Bus::notify(const BusEvent& e) {
  // Observers run from a snapshot. One that was removed or replaced in the meantime is skipped,
  // and the shared_ptr keeps a running observer alive even if it unsubscribes itself.
  std::vector<std::pair<int, std::shared_ptr<Observer>>> now(observers_.begin(), observers_.end());
  for (auto& [id, obs] : now) {
    auto it = observers_.find(id);
    if (it == observers_.end() || it->second != obs) continue;  // gone meanwhile
    (*obs)(e);
  }
}

int Bus::subscribe(Observer o) {
  // Ids start at 1 and only grow, so 0 is never handed out.
  const int id = next_observer_++;
  observers_[id] = std::make_shared<Observer>(std::move(o));
  return id;
}

void Bus::unsubscribe(int id) { observers_.erase(id); }

void Bus::close(const std::string& why) {
  if (!conn_) return;
  RDZ_DEBUG(kLibTarget, "System bus connection closed: {}", why);
  // The generation is bumped first, so every read, write, timer or reply callback armed earlier
  // returns without acting.
  ++generation_;
  if (fd_) fd_->close();
  fd_.reset();
  if (timer_) timer_->cancel();
  // The connection and its proxies are left behind, never destroyed: a late
  // reply handler must not run against freed state.
  (void)match_.release();
  (void)owner_match_.release();
  for (auto& [path, p] : proxies_) (void)p.release();
  proxies_.clear();
  (void)conn_.release();
  forget_devices("System bus connection closed: " + why);
  // The map is swapped out before the failers run, because each failer's finish erases from
  // pending_.
  auto failers = std::exchange(pending_, {});
  for (auto& [id, fail] : failers) fail("System bus connection closed: " + why);
  notify({BusEvent::Kind::Closed, "", "", nullptr});
}

sdbus::MethodCall Bus::method(const std::string& path, const char* iface, const char* name) {
  // When a loss reason is known, that reason becomes the error text instead of the generic one.
  if (!conn_) throw Error(loss_.value_or("Not connected to the system bus"));
  try {
    return proxy(path).createMethodCall(iface, name);
  } catch (const sdbus::Error& e) {
    throw dbus_error(e);
  }
}

asio::awaitable<std::shared_ptr<sdbus::MethodReply>> Bus::send(sdbus::MethodCall& msg,
                                                               std::chrono::milliseconds timeout,
                                                               std::function<void()> answered) {
  if (!conn_) throw Error("Not connected to the system bus");
  sdbus::IProxy& p = proxy(msg.getPath());
  using Reply = std::shared_ptr<sdbus::MethodReply>;
  // Only trivially copyable captures: the initiation is copied around by the
  // awaitable machinery, the message stays in this frame.
  sdbus::MethodCall* msg_ptr = &msg;
  const std::function<void()>* answered_ptr = &answered;
  auto initiation = [this, &p, msg_ptr, answered_ptr, timeout](auto handler) {
        using Handler = decltype(handler);
        // The handler sits in an optional shared by the reply, close and cancellation paths; the
        // first path to call finish takes it, and later calls return early.
        struct State {
          std::optional<Handler> handler;
          asio::cancellation_slot slot;
        };
        auto st = std::make_shared<State>();
        st->slot = asio::get_associated_cancellation_slot(handler);
        st->handler.emplace(std::move(handler));
        const std::uint64_t id = next_call_++;
        auto finish = [this, st, id](std::exception_ptr e, Reply r, bool from_slot) {
          if (!st->handler) return;
          pending_.erase(id);
          // The slot is cleared only when the call did not come from inside the slot's own
          // handler.
          if (!from_slot && st->slot.is_connected()) st->slot.clear();
          Handler h = std::move(*st->handler);
          st->handler.reset();
          auto ex = asio::get_associated_executor(h, executor());
          // Completion is always posted, never run inline, so the awaiting coroutine resumes
          // outside the sdbus callback and outside pump.
          asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable { std::move(h)(e, std::move(r)); });
        };
        // This registration lets close fail the call with its reason while the reply is still
        // outstanding.
        pending_[id] = [finish](const std::string& why) {
          finish(std::make_exception_ptr(Error(why)), nullptr, false);
        };
        try {
          p.callMethod(
              *msg_ptr,
              [finish, st, answered_ptr](sdbus::MethodReply& reply, const sdbus::Error* err) {
                // Still awaited, so this frame and `answered` are alive.
                if (st->handler && *answered_ptr) (*answered_ptr)();
                if (err != nullptr) finish(std::make_exception_ptr(dbus_error(*err)), nullptr, false);
                else finish(nullptr, std::make_shared<sdbus::MethodReply>(std::move(reply)), false);
              },
              std::chrono::duration_cast<std::chrono::microseconds>(timeout));
        } catch (const sdbus::Error& err) {
          // A synchronous throw from callMethod still completes the call, with the error, through
          // finish.
          finish(std::make_exception_ptr(dbus_error(err)), nullptr, false);
          return;
        }
        if (st->slot.is_connected()) {
          // Cancellation is hooked only after the message has been handed to sdbus; once a
          // cancellation completes the call, a late reply finds no handler and is dropped.
          st->slot.assign([finish](asio::cancellation_type) {
            finish(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), nullptr, true);
          });
        }
        // Pumping right away flushes the queued call and arms a write wait if sdbus still needs
        // one.
        pump();
      };
  Reply reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Reply)>(
      initiation, asio::use_awaitable);
  co_return reply;
}

asio::awaitable<void> Bus::wait_until(const Wait& w) {
  const auto& check = w.check;
  // Checked before subscribing, so a condition already met or failed returns without starting a
  // timer.
  int r = check();
  if (r > 0) co_return;
  if (r < 0) throw Error(w.failure());
  asio::steady_timer timer(executor(), w.timeout);
  bool woken = false;
  const int id = subscribe([&](const BusEvent&) {
    // For example, check returns 0 at first; an event then makes it return 1, so the timer is
    // cancelled and `woken` is set. The abort is swallowed, and the recheck after the wait returns
    // normally.
    if (!woken && check() != 0) {
      woken = true;
      timer.cancel();
    }
  });
  // The destructor removes the observer on every exit, including exceptions, because the observer
  // refers to this frame's locals by reference.
  struct Unsubscribe {
    Bus* bus;
    int id;
    ~Unsubscribe() { bus->unsubscribe(id); }
  } unsubscribe{this, id};
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    if (!woken) throw;  // cancelled from outside
  }
  // The condition is re-evaluated after the wait, so a timeout still succeeds or fails by check
  // when it has meanwhile become non-zero.
  r = check();
  if (r > 0) co_return;
  if (r < 0) throw Error(w.failure());
  throw Error(w.timeout_text);
}

}  // namespace rdz::ble
