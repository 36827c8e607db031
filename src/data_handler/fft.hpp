#pragma once
// Low-frequency amplitude spectrum of one channel, on KissFFT (any length in
// O(n log n)).
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace rdz::data_handler {

struct Spectrum {
  std::vector<double> frequencies;
  std::vector<double> amplitudes;
};

// Prime factors up to this bound keep KissFFT's own mixed-radix transform;
// above it KissFFT falls back to a butterfly quadratic in the factor, so such
// lengths go through a chirp-z transform instead.
inline constexpr std::size_t kLargestDirectFactor = 97;

// Forward DFT of real `samples` (planned per call, nothing cached). A length
// whose prime factors are all at most kLargestDirectFactor is KissFFT's own
// transform, bit for bit; any other is Bluestein's chirp-z transform over a
// KissFFT of a 5-smooth length, equal to it within rounding and finite
// wherever the result is.
std::vector<std::complex<double>> forward_fft(std::span<const double> samples);

// Bins of forward_fft(samples) whose frequency lies strictly between 0 and
// 80 Hz, in bin order; the amplitude of a bin is its magnitude divided by
// fs / 2. Bin k has frequency k * fs / n below n / 2 (rounded down) and
// (k - n) * fs / n from there on. Throws rdz::InvalidValue, in the filters'
// words (check_sampling_rate), when `fs` is not a finite number above 0.
Spectrum calculate_fft_data(std::span<const double> samples, double fs);

}  // namespace rdz::data_handler
