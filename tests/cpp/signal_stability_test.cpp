// The exact pole test, on polynomials whose roots are known exactly: each is
// a product of factors with dyadic coefficients short enough that every
// coefficient of the product is a double, so the roots are what the factors
// say, however close to the circle or to each other they lie.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data_handler/stability.hpp"

namespace dh = rdz::data_handler;

namespace {

using Poly = std::vector<double>;  // highest power first, leading 1

Poly times(const Poly& p, const Poly& q) {
  Poly out(p.size() + q.size() - 1, 0.0);
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = 0; j < q.size(); ++j) out[i + j] += p[i] * q[j];
  return out;
}

// (z - r)
Poly real_root(double r) { return {1.0, -r}; }
// z^2 - s z + p: roots of product p and sum s.
Poly pair(double s, double p) { return {1.0, -s, p}; }

// The recurrence's coefficients d of z^n - d[0] z^(n-1) - ... - d[n-1].
std::vector<double> feedback(const Poly& p) {
  std::vector<double> d;
  for (std::size_t i = 1; i < p.size(); ++i) d.push_back(-p[i]);
  return d;
}

struct Case {
  std::string name;
  Poly poly;
  bool inside;
};

const double kTiny = std::ldexp(1.0, -12);  // factors' products of four stay within 53 bits
const double kNear = 1.0 - kTiny;
const double kPast = 1.0 + kTiny;

class PolesInsideUnitCircle : public testing::TestWithParam<Case> {};

TEST_P(PolesInsideUnitCircle, DecidesExactly) {
  EXPECT_EQ(dh::poles_inside_unit_circle(feedback(GetParam().poly)), GetParam().inside);
}

std::vector<Case> cases() {
  const Poly near4 = times(times(real_root(kNear), real_root(kNear)), times(real_root(kNear), real_root(kNear)));
  return {
      {"none", {1.0}, true},
      {"zero", real_root(0.0), true},
      {"half", real_root(0.5), true},
      {"just_inside", real_root(std::nextafter(1.0, 0.0)), true},
      {"one", real_root(1.0), false},
      {"minus_one", real_root(-1.0), false},
      {"just_outside", real_root(std::nextafter(1.0, 2.0)), false},
      {"double_root_near_one", times(real_root(kNear), real_root(kNear)), true},
      {"double_root_at_one", times(real_root(1.0), real_root(1.0)), false},
      {"one_of_two_outside", times(real_root(kNear), real_root(kPast)), false},
      {"fourfold_root_near_one", near4, true},
      {"fourfold_root_at_one", times(times(real_root(1.0), real_root(1.0)), times(real_root(1.0), real_root(1.0))),
       false},
      // Three roots near 1 and one just past it, out of reach of any
      // floating-point evaluation of the quartic.
      {"three_near_one_past", times(times(real_root(kNear), real_root(kNear)), times(real_root(kNear), real_root(kPast))),
       false},
      // Complex pairs: modulus squared p.
      {"pair_inside", pair(1.0, kNear), true},
      {"pair_on_circle", pair(1.0, 1.0), false},
      {"pair_outside", pair(1.0, kPast), false},
      {"pair_just_inside", pair(1.0, std::nextafter(1.0, 0.0)), true},
      {"two_pairs_inside", times(pair(1.0, kNear), pair(-0.5, kNear)), true},
      {"two_pairs_one_on_circle", times(pair(1.0, kNear), pair(-0.5, 1.0)), false},
      {"pair_and_root_at_minus_one", times(pair(0.5, 0.25), real_root(-1.0)), false},
      // Tiny and subnormal coefficients: the integers span the whole exponent range.
      {"subnormal_term", {1.0, -0.5, 5e-324}, true},
      {"huge_term", {1.0, 0.0, -1e300}, false},
      {"signed_zero", {1.0, -0.0, -0.0}, true},
  };
}

INSTANTIATE_TEST_SUITE_P(Roots, PolesInsideUnitCircle, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
