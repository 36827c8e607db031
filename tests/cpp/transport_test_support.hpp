#pragma once
// Shared pieces of the transport tests: running an awaitable on a runtime from
// the test thread, bounded waits, a sink that records what it was fed and
// tells when it was destroyed, a loopback TCP peer and a pty peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/chunk_sink.hpp"
#include "runtime/runtime.hpp"

namespace rdz::testing {

using namespace std::chrono_literals;

// Runs `op` on `rt` and waits (bounded) for its outcome; rethrows its exception.
template <class T>
T run_sync(runtime::Runtime& rt, asio::awaitable<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), std::move(op),
                 [p](std::exception_ptr e, auto... v) {
                   if (e) p->set_exception(e);
                   else p->set_value(std::move(v)...);
                 });
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("operation hung");
  return f.get();
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Records the bytes fed to its sinks; `alive()` is false once every sink made
// from it is destroyed (the task that owned it ended).
class SinkProbe {
 public:
  ChunkSink sink() {
    auto token = token_;
    if (!token) token = token_ = std::make_shared<int>(0);
    weak_ = token;
    return [this, token](std::span<const std::uint8_t> chunk) {
      std::lock_guard lk(m_);
      bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
      ++chunks_;
    };
  }
  // Lets go of the probe's own reference: from now on only sinks hold it.
  void release() { token_.reset(); }
  bool alive() const { return !weak_.expired(); }
  std::vector<std::uint8_t> bytes() const {
    std::lock_guard lk(m_);
    return bytes_;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return bytes_.size();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::uint8_t> bytes_;
  std::size_t chunks_ = 0;
  std::shared_ptr<int> token_;
  std::weak_ptr<int> weak_;
};

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A listening loopback socket (127.0.0.1 or ::1) on an ephemeral port.
class LoopbackListener {
 public:
  explicit LoopbackListener(bool v6) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("bind/listen");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~LoopbackListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }
  asio::ip::address address() const {
    return v6_ ? asio::ip::address(asio::ip::address_v6::loopback())
               : asio::ip::address(asio::ip::address_v4::loopback());
  }
  // Accepts one connection within the limit; -1 if none came.
  int accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  bool v6_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Reads exactly `n` bytes from a blocking descriptor within the limit.
inline std::vector<std::uint8_t> read_exactly(int fd, std::size_t n,
                                              std::chrono::milliseconds limit = 10s) {
  std::vector<std::uint8_t> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buf[4096];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}
// Whatever arrives within `quiet` of silence.
inline std::vector<std::uint8_t> read_available(int fd, std::chrono::milliseconds quiet = 200ms) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 1000; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    std::uint8_t buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}
inline void write_all_fd(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

// A pseudo-terminal whose slave the code under test opens by path; the test
// plays the device on the master.
class PtyPeer {
 public:
  PtyPeer() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("no pty");
    path_ = ptsname(master_);
    termios tio{};
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    ::close(slave);
  }
  ~PtyPeer() { close_master(); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace rdz::testing
