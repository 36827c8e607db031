#pragma once
// A growable ring of slots, oldest first. Slots are kept when entries leave,
// so a steady stream reuses their storage instead of allocating per entry;
// fit() gives back what a ring grown for a longer use no longer needs.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>
#include <vector>

namespace rdz::wendle {

template <class T>
class Ring {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // i = 0 is the oldest entry.
  T& operator[](std::size_t i) noexcept { return slots_[(head_ + i) & mask()]; }
  const T& operator[](std::size_t i) const noexcept { return slots_[(head_ + i) & mask()]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }
  const T& front() const noexcept { return (*this)[0]; }

  // A slot past the newest entry, holding whatever an earlier entry left
  // there; the caller overwrites it.
  T& push_slot() {
    if (size_ == slots_.size()) grow();
    T& slot = (*this)[size_];
    ++size_;
    return slot;
  }

  // Drops the n oldest (n <= size()).
  void drop_front(std::size_t n) noexcept {
    head_ = (head_ + n) & mask();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  // Drops the n newest (n <= size()).
  void drop_back(std::size_t n) noexcept {
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  void clear() noexcept { drop_front(size_); }
  // Keeps the newest `len` entries.
  void trim(std::size_t len) noexcept {
    if (size_ > len) drop_front(size_ - len);
  }
  // Gives storage back when the slots are more than twice what `need`
  // entries take: the entries move to slots sized for max(need, size()), or,
  // when there are none, no slots are kept. A ring that never held more than
  // `need` entries stays as it is (growth stops below 2 * need), and so does
  // one of the first size. Returns the slots let go, for the caller to drop
  // once its lock is released.
  [[nodiscard]] std::vector<T> fit(std::size_t need) {
    std::vector<T> old;
    if (slots_.size() <= kFirstCapacity || slots_.size() / 2 <= need) return old;
    if (size_ == 0) {
      old.swap(slots_);
      head_ = 0;
      return old;
    }
    const std::size_t cap = std::max(kFirstCapacity, std::bit_ceil(std::max(need, size_)));
    if (cap >= slots_.size()) return old;
    return move_to(cap);
  }
  std::size_t capacity() const noexcept { return slots_.size(); }

 private:
  std::size_t mask() const noexcept { return slots_.empty() ? 0 : slots_.size() - 1; }
  static constexpr std::size_t kFirstCapacity = 16;

  void grow() { move_to(slots_.empty() ? kFirstCapacity : slots_.size() * 2); }
  // Moves the entries, oldest first, to `cap` new slots; returns the old ones.
  std::vector<T> move_to(std::size_t cap) {
    std::vector<T> next(cap);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    slots_.swap(next);
    head_ = 0;
    return next;
  }

  std::vector<T> slots_;  // size is zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace rdz::wendle
