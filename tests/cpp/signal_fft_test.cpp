// The spectrum's transform: KissFFT's own result, bit for bit, where the
// length's prime factors are small; the chirp-z transform within rounding of
// KissFFT's (quadratic) one elsewhere. numpy checks both from Python.
#include <gtest/gtest.h>

#include <kissfft/kissfft.hh>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "data_handler/fft.hpp"

namespace {

namespace dh = rdz::data_handler;
using Complex = std::complex<double>;

std::vector<double> noise(std::size_t n) {
  std::mt19937_64 gen(n);
  std::normal_distribution<double> dist;
  std::vector<double> x(n);
  for (double& v : x) v = dist(gen);
  return x;
}

std::vector<Complex> kiss(const std::vector<double>& x) {
  std::vector<Complex> in(x.begin(), x.end()), out(x.size());
  kissfft<double>(x.size(), false).transform(in.data(), out.data());
  return out;
}

class DirectLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DirectLength, IsKissFftBitForBit) {
  const auto x = noise(GetParam());
  const auto got = dh::forward_fft(x);
  const auto want = kiss(x);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].real(), want[k].real()) << k;
    EXPECT_EQ(got[k].imag(), want[k].imag()) << k;
  }
}

// 97 is the largest factor kept; 7 * 11 * 13 and 2 * 89 go through KissFFT's
// generic butterfly.
INSTANTIATE_TEST_SUITE_P(Lengths, DirectLength,
                         ::testing::Values(1, 2, 5, 64, 250, 1000, 97, 8 * 97, 7 * 11 * 13, 2 * 89, 4096));

class ChirpZLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChirpZLength, AgreesWithKissFftWithinRounding) {
  const auto x = noise(GetParam());
  const auto got = dh::forward_fft(x);
  const auto want = kiss(x);
  ASSERT_EQ(got.size(), want.size());
  double peak = 0.0;
  for (const Complex& v : want) peak = std::max(peak, std::abs(v));
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_LE(std::abs(got[k] - want[k]), 1e-13 * peak) << k;
}

// Primes above 97, a prime square, and lengths with one large factor.
INSTANTIATE_TEST_SUITE_P(Lengths, ChirpZLength,
                         ::testing::Values(101, 2 * 101, 103 * 103, 1009, 3 * 1009, 4 * 1021, 4093));

// Near the top of the double range the chirp-z sums stay finite, and a
// power-of-two scale of the samples scales every bin exactly.
TEST_P(ChirpZLength, ScalesExactlyUpToTheTopOfTheRange) {
  const auto x = noise(GetParam());
  std::vector<double> huge(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) huge[j] = std::ldexp(x[j], 1010);
  const auto got = dh::forward_fft(huge);
  const auto want = dh::forward_fft(x);
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].real(), std::ldexp(want[k].real(), 1010)) << k;
    EXPECT_EQ(got[k].imag(), std::ldexp(want[k].imag(), 1010)) << k;
  }
}

TEST(Fft, EmptyHasNoBinsAndASineLandsOnItsBin) {
  EXPECT_TRUE(dh::forward_fft({}).empty());
  // 40 cycles over a prime length: magnitude n / 2 on bin 40, near zero elsewhere.
  const std::size_t n = 1009;
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(2 * M_PI * 40.0 * static_cast<double>(i) / n);
  const auto got = dh::forward_fft(x);
  EXPECT_NEAR(std::abs(got[40]), n / 2.0, 1e-9);
  EXPECT_NEAR(std::abs(got[n - 40]), n / 2.0, 1e-9);
  EXPECT_LT(std::abs(got[41]), 1e-9);
}

}  // namespace
