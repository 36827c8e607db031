#pragma once
// Test support for the link: a scripted Modbus slave on the far side of a
// pseudo-terminal, and the shared log capture.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "log_capture.hpp"
#include "base/crc.hpp"

namespace rdz::testing {

// What the scripted slave does with one request.
struct PeerAction {
  std::vector<std::uint8_t> reply;  // empty: no reply
  std::chrono::milliseconds delay{0};
  // Written on its own after `delay`, `gap` before the reply.
  std::vector<std::uint8_t> ahead{};
  std::chrono::milliseconds gap{0};
};

inline std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame) {
  std::uint16_t crc = base::crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// The normal reply a slave holding register value f(address) would give.
inline std::vector<std::uint8_t> normal_reply(const std::vector<std::uint8_t>& req,
                                              const std::function<std::uint16_t(std::uint16_t)>& value) {
  std::uint8_t fc = req[1];
  if (fc == 0x03 || fc == 0x04) {
    std::uint16_t addr = static_cast<std::uint16_t>(req[2] << 8 | req[3]);
    std::uint16_t count = static_cast<std::uint16_t>(req[4] << 8 | req[5]);
    std::vector<std::uint8_t> out{req[0], fc, static_cast<std::uint8_t>(2 * count)};
    for (std::uint16_t i = 0; i < count; ++i) {
      std::uint16_t v = value(static_cast<std::uint16_t>(addr + i));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return with_crc(out);
  }
  return with_crc(std::vector<std::uint8_t>(req.begin(), req.begin() + 6));
}

inline std::vector<std::uint8_t> exception_reply(const std::vector<std::uint8_t>& req,
                                                 std::uint8_t code) {
  return with_crc({req[0], static_cast<std::uint8_t>(req[1] | 0x80), code});
}

// A Modbus slave on the master side of a pty; the link opens `path()`.
class ScriptedPeer {
 public:
  using Script = std::function<PeerAction(const std::vector<std::uint8_t>& request, int index)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("no pty");
    path_ = ptsname(master_);
    // The slave side stays open and raw, so the link's opens and closes never
    // hang the pty up.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
  }

  const std::string& path() const { return path_; }
  // Puts `bytes` on the line now, unasked.
  void send(const std::vector<std::uint8_t>& bytes) {
    ssize_t w = ::write(master_, bytes.data(), bytes.size());
    (void)w;
  }
  // Waits up to `within` until bytes put on the line can be read at the link's
  // end (a pty hands them over on its own time); true once they can.
  bool delivered(std::chrono::milliseconds within) const {
    pollfd p{slave_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(within.count())) == 1;
  }
  std::vector<std::vector<std::uint8_t>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static std::size_t request_length(const std::vector<std::uint8_t>& b) {
    if (b.size() < 2) return 0;
    if (b[1] == 0x10) return b.size() < 7 ? 0 : 9 + static_cast<std::size_t>(b[6]);
    return 8;
  }

  void run() {
    std::vector<std::uint8_t> buf;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::uint8_t chunk[512];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) continue;
      buf.insert(buf.end(), chunk, chunk + n);
      for (std::size_t len; (len = request_length(buf)) != 0 && buf.size() >= len;) {
        std::vector<std::uint8_t> req(buf.begin(), buf.begin() + static_cast<long>(len));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
        int index;
        {
          std::lock_guard lock(mutex_);
          index = static_cast<int>(requests_.size());
          requests_.push_back(req);
        }
        PeerAction action = script_(req, index);
        if (action.delay.count() > 0) std::this_thread::sleep_for(action.delay);
        if (!action.ahead.empty()) {
          ssize_t w = ::write(master_, action.ahead.data(), action.ahead.size());
          (void)w;
          std::this_thread::sleep_for(action.gap);
        }
        if (!action.reply.empty()) {
          ssize_t w = ::write(master_, action.reply.data(), action.reply.size());
          (void)w;
        }
      }
    }
  }

  Script script_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::thread thread_;
};

// Runs one awaitable to its end on `io`, on this thread. The outcome is
// handed over on this thread too (asio::use_future would complete on Asio's
// system thread, and ThreadSanitizer cannot see the uninstrumented reference
// count of an exception shared between the two).
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  std::exception_ptr error;
  io.restart();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
}

}  // namespace rdz::testing
