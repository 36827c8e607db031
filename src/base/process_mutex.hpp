#pragma once
// Mutexes that guard process-wide state, and what a fork does with them.
//
// Before a fork, the forking thread takes every ProcessMutex in rank order;
// parent and child each let them all go once it is done. A child therefore
// never starts with one held by a thread it does not have, and it finds every
// value they guard whole: buffers, filter banks, settings, callback slots.
//
// What makes this safe is the rule every holder keeps: no thread waits for
// the Python interpreter lock, or parks, while it holds one of these (the
// forking thread holds that lock), and a thread that holds two took them in
// rank order. Holders only copy, append or filter, so a fork waits for them
// briefly at most.
//
// Each ProcessMutex is one entry of a list that is only ever added to: an
// entry outlives its object, so a fork never touches freed memory, and a
// later ProcessMutex of the same rank takes a freed entry over. The list is
// as long as the most of them alive at once.
#include <cstdint>
#include <mutex>

namespace rdz::base {

// The one order in which these mutexes nest, lowest first.
enum class LockRank : std::uint8_t {
  EegConfig,       // the cap's reported configuration, before its blocks
  EegBuffer,
  ImuBuffer,
  LeadOff,         // lead-off state, held while its channels go through the banks
  NoiseSetting,    // the mains-noise setting, before the banks it selects
  Notch50Bank,
  Notch60Bank,
  ImpedanceBank,
  KitRecords,      // a kit buffer's records, before its length
  KitLength,
  HandConfig,
  CallbackSlot,
  BleHandler,      // a Bluetooth LE kind's handler, copied out by its lane
  ExitSteps,
  ParserDispatch,  // which dispatch reads a parser's channel, before that channel
  Channel,         // a broadcast channel's state (a parser's decoded messages)
  LogWriter,
  PendingReleases,
  LaneLeases,      // the delivery lanes free to lease
};
inline constexpr int kLockRanks = static_cast<int>(LockRank::LaneLeases) + 1;

namespace detail {
struct ForkLockEntry;
}

class ProcessMutex {
 public:
  explicit ProcessMutex(LockRank rank);
  ~ProcessMutex();  // unlocked, as any mutex
  ProcessMutex(const ProcessMutex&) = delete;
  ProcessMutex& operator=(const ProcessMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  detail::ForkLockEntry* entry_;
};

}  // namespace rdz::base
