/*
 * Reduces a list of samples window by window with one of eight operations. It panics on an invalid
 * operation, a window size of zero, or a NaN that Max, Min or Extremes would have to compare.
 * Windows are consecutive and do not overlap, and a tail shorter than a window is ignored. Median
 * sorts a reused scratch copy, so the input is never reordered.
 */
#include "data_handler/downsampling.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"

namespace rdz::data_handler {

namespace {

constexpr const char* kUnordered = "Downsampling: a NaN sample cannot be ordered against the others";

// Largest sample; of equal samples the later one.
double window_max(std::span<const double> w) {
  double best = w[0];
  for (std::size_t i = 1; i < w.size(); ++i) {
    const double x = w[i];
    if (std::isunordered(x, best)) throw Panic(kUnordered);
    // Keeping the later of two equal samples makes the max of {0.0, -0.0} come out as -0.0.
    if (!(x < best)) best = x;
  }
  return best;
}

// Smallest sample; of equal samples the earlier one.
double window_min(std::span<const double> w) {
  double best = w[0];
  for (std::size_t i = 1; i < w.size(); ++i) {
    const double x = w[i];
    if (std::isunordered(x, best)) throw Panic(kUnordered);
    // Keeping the earlier of two equal samples makes the min of {-0.0, 0.0} come out as -0.0. A
    // window of one sample returns that sample without any check, even if it is NaN.
    if (x < best) best = x;
  }
  return best;
}

// NaNs sort after every number, so the comparison is a strict weak order and
// a window with a NaN still has a median (taken from this order).
bool nan_last_less(double x, double y) {
  if (std::isnan(x)) return false;
  if (std::isnan(y)) return true;
  return x < y;
}

double window_median(std::span<const double> w, std::vector<double>& scratch) {
  scratch.assign(w.begin(), w.end());
  const std::size_t n = scratch.size();
  std::sort(scratch.begin(), scratch.end(), nan_last_less);
  if (n % 2 == 1) return scratch[n / 2];
  // An even-length window averages its two middle values, so a NaN sorted into the middle gives
  // NaN. For example, {4, 1, 3, 2} gives 2.5.
  return (scratch[n / 2 - 1] + scratch[n / 2]) * 0.5;
}

}  // namespace

std::vector<double> apply_downsampling(std::span<const double> data, std::uint64_t window_size,
                                       DownsamplingOperations operation) {
  if (static_cast<unsigned>(operation) > 7) throw Panic("Invalid value for enum DownsamplingOperations");
  if (window_size == 0) throw Panic("attempt to divide by zero");
  // For example, 10 samples with window size 3 give 3 windows and drop the last sample. A window
  // larger than the data gives an empty result.
  const std::size_t windows = data.size() / window_size;
  const std::size_t size = static_cast<std::size_t>(window_size);
  std::vector<double> out;
  out.reserve(operation == DownsamplingOperations::Extremes ? 2 * windows : windows);
  std::vector<double> scratch;

  for (std::size_t k = 0; k < windows; ++k) {
    const std::span<const double> w = data.subspan(k * size, size);
    switch (operation) {
      case DownsamplingOperations::Mean: {
        double sum = 0.0;
        for (double x : w) sum += x;
        out.push_back(sum / static_cast<double>(window_size));
        break;
      }
      case DownsamplingOperations::Median:
        out.push_back(window_median(w, scratch));
        break;
      case DownsamplingOperations::Max:
        out.push_back(window_max(w));
        break;
      case DownsamplingOperations::Min:
        out.push_back(window_min(w));
        break;
      case DownsamplingOperations::Sum: {
        // Starting from -0.0 keeps a window made only of -0.0 samples at -0.0; starting from 0.0
        // would turn it into +0.0.
        double sum = -0.0;
        for (double x : w) sum += x;
        out.push_back(sum);
        break;
      }
      case DownsamplingOperations::First:
        out.push_back(w.front());
        break;
      case DownsamplingOperations::Last:
        out.push_back(w.back());
        break;
      case DownsamplingOperations::Extremes:
        out.push_back(window_min(w));
        out.push_back(window_max(w));
        break;
    }
  }
  return out;
}

}  // namespace rdz::data_handler
