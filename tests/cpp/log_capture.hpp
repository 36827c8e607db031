#pragma once
// The test binary's one log sink. The facade takes one sink per process, so
// every test file shares this capture: it is installed before the first test
// runs, records only between start() and stop(), and is emptied around every
// test so nothing leaks from one test into the next when the whole binary runs
// in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace rdz::testing {

class LogCapture : public log::Sink {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };

  static LogCapture& instance() {
    // Never destroyed: the facade keeps the pointer for the whole process.
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      c->installed_ = log::install_sink(c);
      log::set_max_level(log::Level::Debug);
      return c;
    }();
    return *capture;
  }

  bool installed() const { return installed_; }
  // Drops what was recorded and records from now on.
  void start() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    active_ = true;
  }
  void stop() { active_ = false; }
  void reset() {
    stop();
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // What was recorded so far; recording goes on with an empty list.
  std::vector<Line> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level) out.push_back(l.message);
    return out;
  }

  bool enabled(log::Level, std::string_view) const override { return active_; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }

 private:
  LogCapture() = default;

  bool installed_ = false;
  std::atomic<bool> active_{false};
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

namespace detail {

class LogCaptureReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { LogCapture::instance().reset(); }
  void OnTestEnd(const ::testing::TestInfo&) override { LogCapture::instance().reset(); }
};

// Installs the capture and its per-test reset once, before main runs, so the
// log ceiling is the same for every test whatever the filter or order.
inline const bool log_capture_ready = [] {
  LogCapture::instance();
  ::testing::UnitTest::GetInstance()->listeners().Append(new LogCaptureReset);
  return true;
}();

}  // namespace detail

}  // namespace rdz::testing
