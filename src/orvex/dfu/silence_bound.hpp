#pragma once
// How long a transfer waits for the hand to move on. The bound restarts only
// on a reply that differs from the reply before it (another command, status
// or offset): line noise, refused frames and a repeated reply leave it
// running, so a hand that babbles or asks for the same thing for ever still
// ends the transfer.
#include <chrono>
#include <optional>

namespace rdz::orvex::dfu {

inline constexpr std::chrono::milliseconds kSilenceLimit{30'000};
// Test-only: a shorter bound in milliseconds, read by the Python thread of
// each start_dfu call and handed to its transfer.
inline constexpr const char* kSilenceLimitEnv = "RDZ_TEST_DFU_SILENCE_MS";
// The bound `setting` (the variable's value, or nullptr) asks for: a decimal
// count of milliseconds below kSilenceLimit, else kSilenceLimit.
std::chrono::milliseconds silence_limit(const char* setting);

// `Key` names what makes a reply news; it needs ==.
template <class Key>
class SilenceBound {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SilenceBound(std::chrono::milliseconds limit) : limit_(limit), deadline_(Clock::now() + limit_) {}

  // Restarts the bound when `key` differs from the last reply's.
  void saw(const Key& key) {
    if (last_ && *last_ == key) return;
    last_ = key;
    deadline_ = Clock::now() + limit_;
  }

  Clock::time_point deadline() const { return deadline_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  std::optional<Key> last_;
};

}  // namespace rdz::orvex::dfu
