#pragma once
// A process-wide sample buffer: records oldest first, trimmed to a length
// setting right after each append (never when the setting changes).
//
// Locks: the records and the length setting each have their own mutex; the
// only nesting is records, then length (append). Nothing here calls out while
// a lock is held, so a Python thread may wait for either lock with the
// interpreter lock held: no holder ever needs the interpreter lock. A fork
// takes both (base/process_mutex.hpp).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/process_mutex.hpp"

namespace rdz::pasko {

inline constexpr std::uint64_t kDefaultBufferLen = 1000;

template <class Record>
class SampleBuffer {
 public:
  void append(Record record) {
    std::lock_guard lock(records_mutex_);
    records_.push_back(std::move(record));
    const std::uint64_t len = length();
    if (records_.size() > len) records_.erase(records_.begin(), records_.end() - static_cast<std::ptrdiff_t>(len));
  }

  // The newest min(take, size) records, oldest of them first. They leave the
  // buffer; with `clean` every older record goes too.
  std::vector<Record> take(std::uint64_t take, bool clean) {
    std::vector<Record> out;
    std::lock_guard lock(records_mutex_);
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(take, records_.size()));
    const auto first = records_.end() - n;
    out.reserve(static_cast<std::size_t>(n));
    std::move(first, records_.end(), std::back_inserter(out));
    if (clean) records_.clear();
    else records_.erase(first, records_.end());
    return out;
  }

  void clear() {
    std::lock_guard lock(records_mutex_);
    records_.clear();
  }

  void set_length(std::uint64_t len) {
    std::lock_guard lock(length_mutex_);
    length_ = len;
  }

  std::uint64_t length() const {
    std::lock_guard lock(length_mutex_);
    return length_;
  }

  std::size_t size() const {
    std::lock_guard lock(records_mutex_);
    return records_.size();
  }

 private:
  mutable base::ProcessMutex records_mutex_{base::LockRank::KitRecords};
  std::deque<Record> records_;
  mutable base::ProcessMutex length_mutex_{base::LockRank::KitLength};
  std::uint64_t length_ = kDefaultBufferLen;
};

}  // namespace rdz::pasko
