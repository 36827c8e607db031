#include "data_handler/fft.hpp"

#include <kissfft/kissfft.hh>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "data_handler/filters.hpp"

namespace rdz::data_handler {

namespace {

using Complex = std::complex<double>;

bool has_large_factor(std::size_t n) {
  for (std::size_t p = 2; p <= kLargestDirectFactor && p * p <= n; ++p)
    while (n % p == 0) n /= p;
  return n > kLargestDirectFactor;
}

// The smallest 2^a 3^b 5^c at or above `min`: KissFFT has butterflies of
// its own for these radices, and such lengths lie much closer together than
// powers of two.
std::size_t smooth_length(std::size_t min) {
  std::size_t best = std::bit_ceil(min);
  for (std::size_t p5 = 1; p5 < best; p5 *= 5)
    for (std::size_t p35 = p5; p35 < best; p35 *= 3) {
      std::size_t v = p35;
      while (v < min) v *= 2;
      best = std::min(best, v);
    }
  return best;
}

// Bluestein: with w[j] = exp(-i pi j^2 / n), jk = (j^2 + k^2 - (k - j)^2) / 2
// makes X[k] = w[k] * sum_j (x[j] w[j]) conj(w[k - j]), a cyclic convolution
// of length m >= 2n - 1 done with three transforms of one plan.
std::vector<Complex> chirp_z(std::span<const double> x) {
  const std::size_t n = x.size();
  // The angle's j^2 taken mod 2n, stepped by (j + 1)^2 = j^2 + 2j + 1: j^2
  // itself would lose bits in a double long before n gets large.
  std::vector<Complex> w(n);
  for (std::size_t j = 0, r = 0; j < n; ++j) {
    w[j] = std::polar(1.0, -std::numbers::pi * static_cast<double>(r) / static_cast<double>(n));
    r += 2 * j + 1;
    while (r >= 2 * n) r -= 2 * n;
  }
  // The convolution's sums run about m * sqrt(m) times past the result
  // before the 1 / m, so the samples go in scaled to a peak in [1, 2) and the
  // result is scaled back at the end: finite wherever the result is. Both
  // factors are powers of two and normal doubles, so the scaling is exact.
  double peak = 0.0;
  for (const double v : x) peak = std::max(peak, std::abs(v));
  const int e = std::isfinite(peak) && peak > 0.0 ? std::clamp(std::ilogb(peak), -1022, 1022) : 0;
  const double down = std::ldexp(1.0, -e);
  const double up = std::ldexp(1.0, e);
  const std::size_t m = smooth_length(2 * n - 1);
  const kissfft<double> plan(m, false);
  std::vector<Complex> in(m), filter(m), signal(m);
  in[0] = std::conj(w[0]);
  for (std::size_t j = 1; j < n; ++j) in[j] = in[m - j] = std::conj(w[j]);
  plan.transform(in.data(), filter.data());
  std::fill(in.begin() + static_cast<std::ptrdiff_t>(n), in.end(), Complex{});
  for (std::size_t j = 0; j < n; ++j) in[j] = x[j] * down * w[j];
  plan.transform(in.data(), signal.data());
  // The inverse as the forward transform of the conjugate: no second plan.
  for (std::size_t k = 0; k < m; ++k) signal[k] = std::conj(signal[k] * filter[k]);
  plan.transform(signal.data(), in.data());
  const double scale = 1.0 / static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) w[k] = w[k] * (std::conj(in[k]) * scale) * up;
  return w;
}

}  // namespace

std::vector<Complex> forward_fft(std::span<const double> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return {};  // no plan for an empty transform
  if (has_large_factor(n)) return chirp_z(samples);
  std::vector<Complex> in(n), out(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = {samples[i], 0.0};
  const kissfft<double> plan(n, false);
  plan.transform(in.data(), out.data());
  return out;
}

Spectrum calculate_fft_data(std::span<const double> samples, double fs) {
  // A rate that no signal has would give bins of negative frequency and
  // amplitude (fs < 0) or none at all: refused as the filters refuse it.
  check_sampling_rate(fs);
  Spectrum out;
  const std::size_t n = samples.size();
  if (n == 0) return out;
  const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
  const std::size_t half = n / 2;
  auto frequency = [&](std::size_t k) {
    const double index = k < half ? static_cast<double>(k)
                                  : static_cast<double>(k) - static_cast<double>(n);
    return index * step;
  };
  // Only bins that will be kept need the transform's output; a signal
  // without such bins (fewer than four samples, or bins 80 Hz or more
  // apart) is not transformed at all.
  bool any = false;
  for (std::size_t k = 0; k < n && !any; ++k) {
    const double f = frequency(k);
    any = f > 0.0 && f < 80.0;
  }
  if (!any) return out;

  const std::vector<Complex> spectrum = forward_fft(samples);
  const double divisor = fs * 0.5;
  for (std::size_t k = 0; k < n; ++k) {
    const double f = frequency(k);
    if (!(f > 0.0 && f < 80.0)) continue;
    out.frequencies.push_back(f);
    out.amplitudes.push_back(std::hypot(spectrum[k].real(), spectrum[k].imag()) / divisor);
  }
  return out;
}

}  // namespace rdz::data_handler
