#include "data_handler/fft.hpp"

#include <kissfft/kissfft.hh>

#include <cmath>
#include <complex>

namespace rdz::data_handler {

Spectrum calculate_fft_data(std::span<const double> samples, double fs) {
  Spectrum out;
  const std::size_t n = samples.size();
  if (n == 0) return out;  // no plan for an empty transform
  const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
  const std::size_t half = n / 2;
  auto frequency = [&](std::size_t k) {
    const double index = k < half ? static_cast<double>(k)
                                  : static_cast<double>(k) - static_cast<double>(n);
    return index * step;
  };
  // Only bins that will be kept need the transform's output; a signal
  // without such bins (fs 0, a single sample) is not transformed at all.
  bool any = false;
  for (std::size_t k = 0; k < n && !any; ++k) {
    const double f = frequency(k);
    any = f > 0.0 && f < 80.0;
  }
  if (!any) return out;

  std::vector<std::complex<double>> in(n), spectrum(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = {samples[i], 0.0};
  const kissfft<double> plan(n, false);
  plan.transform(in.data(), spectrum.data());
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
