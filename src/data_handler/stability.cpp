#include "data_handler/stability.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace rdz::data_handler {

namespace {

// A signed integer of any size: sign and magnitude, the magnitude in 32-bit
// limbs, least significant first, without leading zero limbs (zero has none).
class BigInt {
 public:
  BigInt() = default;

  // m * 2^shift.
  static BigInt shifted(std::uint64_t m, int shift, bool negative) {
    BigInt r;
    r.negative_ = negative;
    r.limbs_.reserve(static_cast<std::size_t>(shift / 32) + 3);
    r.limbs_.assign(static_cast<std::size_t>(shift / 32), 0);
    const int bits = shift % 32;
    // m < 2^53, so m << bits fits in 85 bits: the low word and the carry.
    const std::uint64_t low = m << bits;
    const std::uint64_t high = bits == 0 ? 0 : m >> (64 - bits);
    r.limbs_.push_back(static_cast<std::uint32_t>(low));
    r.limbs_.push_back(static_cast<std::uint32_t>(low >> 32));
    r.limbs_.push_back(static_cast<std::uint32_t>(high));
    r.trim();
    return r;
  }

  friend BigInt operator*(const BigInt& x, const BigInt& y) {
    BigInt r;
    if (x.limbs_.empty() || y.limbs_.empty()) return r;
    r.negative_ = x.negative_ != y.negative_;
    r.limbs_.assign(x.limbs_.size() + y.limbs_.size(), 0);
    for (std::size_t i = 0; i < x.limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < y.limbs_.size(); ++j) {
        const std::uint64_t t = std::uint64_t{x.limbs_[i]} * y.limbs_[j] + r.limbs_[i + j] + carry;
        r.limbs_[i + j] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
      }
      r.limbs_[i + y.limbs_.size()] = static_cast<std::uint32_t>(carry);
    }
    r.trim();
    return r;
  }

  BigInt& operator-=(const BigInt& y) {
    if (y.limbs_.empty()) return *this;
    if (negative_ != y.negative_) {
      add_magnitude(y.limbs_);
    } else if (compare_magnitude(*this, y) >= 0) {
      subtract_magnitude(y.limbs_, false);
    } else {
      subtract_magnitude(y.limbs_, true);
      negative_ = !negative_;
    }
    trim();
    return *this;
  }

  // -1, 0 or 1 as |x| is below, equal to or above |y|.
  friend int compare_magnitude(const BigInt& x, const BigInt& y) {
    if (x.limbs_.size() != y.limbs_.size()) return x.limbs_.size() < y.limbs_.size() ? -1 : 1;
    for (std::size_t i = x.limbs_.size(); i-- > 0;)
      if (x.limbs_[i] != y.limbs_[i]) return x.limbs_[i] < y.limbs_[i] ? -1 : 1;
    return 0;
  }

  // Trailing zero bits; INT_MAX for zero.
  int trailing_zeros() const {
    for (std::size_t i = 0; i < limbs_.size(); ++i)
      if (limbs_[i] != 0) return static_cast<int>(32 * i) + std::countr_zero(limbs_[i]);
    return INT_MAX;
  }

  // Divides by 2^n, for n at most trailing_zeros().
  void shift_down(int n) {
    if (limbs_.empty()) return;
    limbs_.erase(limbs_.begin(), limbs_.begin() + n / 32);
    const int bits = n % 32;
    if (bits != 0) {
      for (std::size_t i = 0; i < limbs_.size(); ++i) {
        const std::uint32_t next = i + 1 < limbs_.size() ? limbs_[i + 1] : 0;
        limbs_[i] = (limbs_[i] >> bits) | (next << (32 - bits));
      }
    }
    trim();
  }

 private:
  // |x| + |y|, in place.
  void add_magnitude(const std::vector<std::uint32_t>& y) {
    if (limbs_.size() < y.size()) limbs_.resize(y.size(), 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      const std::uint64_t t = std::uint64_t{limbs_[i]} + (i < y.size() ? y[i] : 0) + carry;
      limbs_[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }

  // |x| - |y|, or |y| - |x| when `reversed`, in place; the result is not negative.
  void subtract_magnitude(const std::vector<std::uint32_t>& y, bool reversed) {
    if (limbs_.size() < y.size()) limbs_.resize(y.size(), 0);
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      const std::uint64_t other = i < y.size() ? y[i] : 0;
      // Both below 2^32: a difference below 0 wraps to a number with its top bit set.
      const std::uint64_t t = reversed ? other - limbs_[i] - borrow : limbs_[i] - other - borrow;
      limbs_[i] = static_cast<std::uint32_t>(t);
      borrow = t >> 63;
    }
  }

  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    if (limbs_.empty()) negative_ = false;
  }

  bool negative_ = false;
  std::vector<std::uint32_t> limbs_;
};

// Divides every coefficient by the largest power of two that divides them
// all: the roots stay, and the integers stay as short as they can.
void drop_common_twos(std::vector<BigInt>& p) {
  int twos = INT_MAX;
  for (const BigInt& c : p) twos = std::min(twos, c.trailing_zeros());
  if (twos == INT_MAX || twos == 0) return;
  for (BigInt& c : p) c.shift_down(twos);
}

// The polynomial 1, -d[0], ..., -d[n-1] (highest power first) times a power
// of two that makes every coefficient an integer. A finite double is
// f * 2^e with f in [0.5, 1), and f * 2^53 is an integer.
std::vector<BigInt> integer_polynomial(std::span<const double> d) {
  struct Dyadic {
    std::uint64_t m;
    int exponent;
    bool negative;
  };
  std::vector<Dyadic> terms;
  terms.push_back({std::uint64_t{1} << 52, -52, false});
  for (const double c : d) {
    int e = 0;
    const double f = std::frexp(std::abs(c), &e);
    terms.push_back({static_cast<std::uint64_t>(std::ldexp(f, 53)), e - 53, !std::signbit(c)});
  }
  int lowest = INT_MAX;
  for (const Dyadic& t : terms)
    if (t.m != 0) lowest = std::min(lowest, t.exponent);
  std::vector<BigInt> p;
  for (const Dyadic& t : terms)
    p.push_back(t.m == 0 ? BigInt{} : BigInt::shifted(t.m, t.exponent - lowest, t.negative));
  drop_common_twos(p);
  return p;
}

}  // namespace

bool poles_inside_unit_circle(std::span<const double> d) {
  // For p of degree m with leading coefficient p[0], all roots lie inside
  // the circle exactly when |p[m]| < |p[0]| and all roots of
  // (p[0] p(z) - p[m] z^m p(1/z)) / z lie inside it, a polynomial of degree
  // m - 1 with coefficients p[0] p[i] - p[m] p[m - i] (Schur-Cohn). Each
  // step multiplies the polynomial by no more than a constant, not dividing
  // by p[0]^2 - p[m]^2, so the coefficients stay integers.
  std::vector<BigInt> p = integer_polynomial(d);
  for (std::size_t m = d.size(); m >= 1; --m) {
    if (compare_magnitude(p[m], p[0]) >= 0) return false;
    if (m == 1) break;
    std::vector<BigInt> next(m);
    for (std::size_t i = 0; i < m; ++i) {
      next[i] = p[0] * p[i];
      next[i] -= p[m] * p[m - i];
    }
    drop_common_twos(next);
    p = std::move(next);
  }
  return true;
}

}  // namespace rdz::data_handler
