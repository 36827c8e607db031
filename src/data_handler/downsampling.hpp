#pragma once
// Window-by-window reduction of a sample list.
#include <cstdint>
#include <span>
#include <vector>

namespace rdz::data_handler {

enum class DownsamplingOperations : std::uint8_t {
  Mean = 0,
  Median = 1,
  Max = 2,
  Min = 3,
  Sum = 4,
  First = 5,
  Last = 6,
  Extremes = 7,
};

// Cuts `data` into whole windows of `window_size` samples (the remainder is
// dropped) and reduces each to one value, or to (min, max) for Extremes.
// Throws rdz::Panic for a window size of 0, and for Max, Min or Extremes over
// a window of two or more samples that holds a NaN.
std::vector<double> apply_downsampling(std::span<const double> data, std::uint64_t window_size,
                                       DownsamplingOperations operation);

}  // namespace rdz::data_handler
