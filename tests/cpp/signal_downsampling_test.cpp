/*
 * Table-driven checks of apply_downsampling, which cuts the data into consecutive windows of the
 * given size and reduces each one. Samples left over after the last full window are dropped, and
 * fewer samples than one window give an empty result. Extremes yields a window's minimum, then its
 * maximum. Results are compared bit for bit, so the sign of zero and NaN count. Further tests
 * cover window 1, window 0, NaN under Max, Min and Extremes, and an operation value of 8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data_handler/downsampling.hpp"
#include "base/error.hpp"

namespace dh = rdz::data_handler;
using Op = dh::DownsamplingOperations;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  std::string name;
  std::vector<double> data;
  std::uint64_t window;
  Op op;
  std::vector<double> expected;  // compared bit for bit (NaN to NaN)
};

// Any two NaNs match; otherwise the values must be equal and share a sign, so 0.0 and -0.0 differ.
bool same_bits(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return x == y && std::signbit(x) == std::signbit(y);
}

// With window 3 the windows are {4,8,1}, {9,2,7} and {3,3,5}, so the final 100 appears in no
// expected result.
const std::vector<double> kTen = {4, 8, 1, 9, 2, 7, 3, 3, 5, 100};

// Worked cases: the Sum of {-0.0} is -0.0 only when the sum starts at -0.0, since 0.0 + -0.0 is
// 0.0. In SumInOrder, 1e16 + 1.0 rounds back to 1e16, so subtracting 1e16 leaves 0. With window 1,
// Max passes a NaN through, while the panic test below shows that window 2 rejects it.
const std::vector<Case> kCases = {
    {"MeanPartialLastWindow", kTen, 3, Op::Mean, {13.0 / 3, 6.0, 11.0 / 3}},
    {"Median", kTen, 3, Op::Median, {4, 7, 3}},
    {"MedianOdd", {3, 1, 2}, 3, Op::Median, {2}},
    {"MedianEven", {4, 1, 3, 2}, 4, Op::Median, {2.5}},
    {"Max", kTen, 3, Op::Max, {8, 9, 5}},
    {"Min", kTen, 3, Op::Min, {1, 2, 3}},
    {"Sum", kTen, 3, Op::Sum, {13, 18, 11}},
    {"First", kTen, 3, Op::First, {4, 9, 3}},
    {"Last", kTen, 3, Op::Last, {1, 7, 5}},
    {"ExtremesOneWindow", {5, 1, 7, 3}, 4, Op::Extremes, {1, 7}},
    {"ExtremesTwoWindows", {5, 1, 7, 3}, 2, Op::Extremes, {1, 5, 3, 7}},
    {"FewerThanWindow", {1, 2}, 3, Op::Mean, {}},
    {"EmptyExtremes", {}, 2, Op::Extremes, {}},
    // Ties: Max keeps the later of equal samples, Min the earlier (seen on zeros' signs).
    {"MaxTieTakesLater", {0.0, -0.0}, 2, Op::Max, {-0.0}},
    {"MinTieTakesEarlier", {0.0, -0.0}, 2, Op::Min, {0.0}},
    {"ExtremesTies", {-0.0, 0.0}, 2, Op::Extremes, {-0.0, 0.0}},
    // Sums run in order: the 1.0 is lost in the first addition.
    {"SumInOrder", {1e16, 1.0, -1e16}, 3, Op::Sum, {0.0}},
    {"MeanInOrder", {1e16, 1.0, -1e16}, 3, Op::Mean, {0.0}},
    // Start values: Sum from -0.0, Mean from 0.0.
    {"SumStartsAtNegativeZero", {-0.0}, 1, Op::Sum, {-0.0}},
    {"MeanStartsAtZero", {-0.0}, 1, Op::Mean, {0.0}},
    {"MeanPropagatesNaN", {1, kNaN}, 2, Op::Mean, {kNaN}},
    {"SumInfinity", {1, std::numeric_limits<double>::infinity()}, 2, Op::Sum,
     {std::numeric_limits<double>::infinity()}},
    {"FirstCopiesNaN", {kNaN, 1}, 2, Op::First, {kNaN}},
    {"MaxWindowOneNaNPasses", {1.0, kNaN}, 1, Op::Max, {1.0, kNaN}},
    {"ExtremesWindowOne", {1.5, 2.5}, 1, Op::Extremes, {1.5, 1.5, 2.5, 2.5}},
    // A NaN sorts after every number, so the median stays finite here.
    {"MedianWithNaN", {kNaN, 1, 2}, 3, Op::Median, {2}},
};

class SignalDownsampling : public ::testing::TestWithParam<Case> {};

TEST_P(SignalDownsampling, Reduces) {
  const Case& c = GetParam();
  // Each case runs through one call; the expected size is checked before any value.
  const auto got = dh::apply_downsampling(c.data, c.window, c.op);
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(same_bits(got[i], c.expected[i])) << i << ": " << got[i] << " vs " << c.expected[i];
}

// Each generated test takes the case's name.
INSTANTIATE_TEST_SUITE_P(Cases, SignalDownsampling, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(SignalDownsampling, WindowOneCopiesForEveryOperation) {
  const std::vector<double> x = {3, -1, 2.5};
  // Operation values 0 to 6 are each expected to return the input unchanged with window 1.
  for (int op = 0; op <= 6; ++op)
    EXPECT_EQ(dh::apply_downsampling(x, 1, static_cast<Op>(op)), x) << op;
}

TEST(SignalDownsampling, PanicsOnWindowZeroAndUnorderedSamples) {
  // Window 0 panics even on empty data.
  EXPECT_THROW(dh::apply_downsampling(std::vector<double>{1, 2}, 0, Op::Mean), rdz::Panic);
  EXPECT_THROW(dh::apply_downsampling({}, 0, Op::Sum), rdz::Panic);
  for (Op op : {Op::Max, Op::Min, Op::Extremes}) {
    EXPECT_THROW(dh::apply_downsampling(std::vector<double>{1.0, kNaN}, 2, op), rdz::Panic);
    EXPECT_THROW(dh::apply_downsampling(std::vector<double>{kNaN, 1.0}, 2, op), rdz::Panic);
    // A NaN in a later window fails the whole call as well.
    EXPECT_THROW(dh::apply_downsampling(std::vector<double>{1, 2, 3, kNaN}, 2, op), rdz::Panic);
  }
  // The out-of-range operation value 8 panics.
  EXPECT_THROW(dh::apply_downsampling(std::vector<double>{1}, 1, static_cast<Op>(8)), rdz::Panic);
}

}  // namespace
