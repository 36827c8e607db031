#pragma once
// Low-frequency amplitude spectrum of one channel, on KissFFT (any length).
#include <span>
#include <vector>

namespace rdz::data_handler {

struct Spectrum {
  std::vector<double> frequencies;
  std::vector<double> amplitudes;
};

// Bins of a forward FFT of `samples` (planned per call) whose frequency lies
// strictly between 0 and 80 Hz, in bin order; the amplitude of a bin is its
// magnitude divided by fs / 2. Bin k has frequency k * fs / n below n / 2
// (rounded down) and (k - n) * fs / n from there on.
Spectrum calculate_fft_data(std::span<const double> samples, double fs);

}  // namespace rdz::data_handler
